// The web view of the shell's windows, built as a module of its own (libquillmar_webview.so)
// that the GTK shell loads when a window is first shown: WebKit and what it pulls in
// (JavaScriptCore, ICU, the speech voices) are then mapped only by agents that show a
// page. The interface is C with GLib and GTK types, so the module needs nothing from the
// agent and the agent nothing from WebKit.
//
// Thread contract: every function on the GTK main thread. Contexts and views are GObjects
// owned as usual: a context lives as long as its creator keeps it, a view as long as the
// container it is added to.
#pragma once

#include <gtk/gtk.h>

extern "C" {

// The bytes served at path ("/index.html") of the page scheme, or null with *error set.
typedef GBytes* (*QuillmarServeFn)(gpointer data, const char* path, GError** error);
// The page of a view finished loading.
typedef void (*QuillmarLoadedFn)(gpointer data);

struct QuillmarWebview {
  int abi;              // kQuillmarWebviewAbi of the module
  const char* version;  // the agent version the module was built with
  // A context that keeps nothing on disk, whose pages "quillmar://localhost/<path>" are
  // served by serve(data, "/<path>"). One per process: the scheme is registered once.
  GObject* (*new_context)(QuillmarServeFn serve, gpointer data);
  // A view of context that loads page ("index.html") and reports each finished load to
  // loaded(data). It never leaves that page: dropped files and every navigation after
  // the first load are refused.
  GtkWidget* (*new_view)(GObject* context, const char* page, QuillmarLoadedFn loaded,
                         gpointer data);
  // Runs script in the view's page, without waiting for it or for a result.
  void (*eval)(GtkWidget* view, const char* script);
};

// The module's entry: `extern "C" const QuillmarWebview quillmar_webview`.
}

inline constexpr int kQuillmarWebviewAbi = 2;
inline constexpr char kQuillmarWebviewModule[] = "libquillmar_webview.so";
inline constexpr char kQuillmarWebviewEntry[] = "quillmar_webview";
