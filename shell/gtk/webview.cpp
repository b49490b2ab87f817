#include "shell/gtk/webview.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/modules.h"

namespace {

constexpr char kScheme[] = "quillmar";

struct Server {
  QuillmarServeFn serve;
  gpointer data;
};

struct Loaded {
  QuillmarLoadedFn loaded;
  gpointer data;
  bool once = false;  // the page has loaded: no navigation from now on
};

// Matches the suffix with case, so "/index.html" gives text/html while "/INDEX.HTML" or a path
// without a known suffix falls back to application/octet-stream.
const char* mime_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* server = static_cast<Server*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path) path = "/";
  GError* error = nullptr;
  GBytes* bytes = server->serve(server->data, path, &error);
  if (!bytes) {
    // A callback may return null without setting an error; finishing the request needs one, so the
    // path becomes the message of a not-found error.
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   mime_type(path));
  // The stream holds its own reference to the bytes and the request its own to the stream, so
  // these two calls drop only the references taken here.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GObject* new_context(QuillmarServeFn serve_fn, gpointer data) {
  // Ephemeral: the page keeps no cache or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The Server record lives as long as the registration, and WebKit deletes it through the last
  // argument; data itself stays the caller's and must outlive the requests.
  webkit_web_context_register_uri_scheme(
      context, kScheme, serve, new Server{serve_fn, data},
      [](gpointer server) { delete static_cast<Server*>(server); });
  return G_OBJECT(context);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* loaded = static_cast<Loaded*>(data);
  // Set before the callback runs, so a navigation started from inside it is already refused.
  loaded->once = true;
  loaded->loaded(loaded->data);
}

// The page is ours and static; anything that would replace it (a link, a dropped file, a
// script, a reload) is refused, and so is every new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  bool leaves =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && static_cast<Loaded*>(data)->once);
  if (!leaves) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* new_view(GObject* context, const char* page, QuillmarLoadedFn loaded, gpointer data) {
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  auto* state = new Loaded{loaded, data};
  // This connection owns state and deletes it when the handler goes away with the view; the
  // decide-policy connection only borrows it. Both are made before the load starts, so neither
  // misses the first navigation.
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(on_load_changed), state,
      [](gpointer p, GClosure*) { delete static_cast<Loaded*>(p); }, GConnectFlags{});
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  gtk_drag_dest_unset(view);
  std::string uri = std::string(kScheme) + "://localhost/" + page;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  return view;
}

void eval(GtkWidget* view, const char* script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

extern "C" {
// A const object at namespace scope has internal linkage in C++, so this extern declaration is
// needed for the loader to find the symbol by name.
__attribute__((visibility("default"))) extern const QuillmarWebview quillmar_webview;
const QuillmarWebview quillmar_webview{kQuillmarWebviewAbi, quillmar::shell::kModuleVersion,
                                       new_context, new_view, eval};
}
