// The web view module on its own, in this process, on a private X server: the status
// window's page never leaves itself.
#include "shell/gtk/webview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/desktop.h"
#include "shell/modules.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

// The link gives the test a real element to click, so a user-style navigation is tried as well as
// the scripted ones.
constexpr char kPage[] =
    "<!doctype html><html><body><a id=\"away\" href=\"away.html\">away</a></body></html>";

// Shared by the serve callback and the load callback through their data pointers, so it has to
// outlive the view and the context.
struct Served {
  std::vector<std::string> paths;
  int loads = 0;
};

GBytes* serve(gpointer data, const char* path, GError** error) {
  auto* served = static_cast<Served*>(data);
  // Recorded before the lookup, so a path that ends in the not-found error still counts as
  // requested; the probes rely on this.
  served->paths.push_back(path);
  std::string p = path;
  // The bytes are not copied, which suits static storage; the - 1 leaves out the terminating NUL.
  if (p == "/index.html") return g_bytes_new_static(kPage, sizeof kPage - 1);
  if (p == "/away.html") return g_bytes_new_static("<p>away</p>", 11);
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path);
  return nullptr;
}

bool served(const Served& s, const std::string& path) {
  for (const auto& p : s.paths) {
    if (p == path) return true;
  }
  return false;
}

// Turns the GTK loop until check holds or the timeout passes.
bool pump_until(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // FALSE keeps an iteration from blocking: pending events are drained, then check runs and
        // the timeout can still end the wait.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return check();
      },
      timeout);
}

TEST(WebViewTest, ThePageNeverLeavesItself) {
  Xvfb x;
  ::setenv("DISPLAY", x.display_name().c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // GTK opens the display here, so DISPLAY has to name the private server by now.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto dirs = std::vector<std::filesystem::path>{
      std::filesystem::path(QUILLMAR_AGENT_BINARY).parent_path()};
  auto entry = shell::load_module(dirs, kQuillmarWebviewModule, kQuillmarWebviewEntry);
  ASSERT_TRUE(entry) << entry.error();
  const auto* webview = static_cast<const QuillmarWebview*>(*entry);

  Served s;
  GObject* context = webview->new_context(serve, &s);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webview->new_view(
      context, "index.html", [](gpointer data) { ++static_cast<Served*>(data)->loads; }, &s);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  // Files dropped on the view are not taken.
  EXPECT_EQ(gtk_drag_dest_get_target_list(view), nullptr);

  ASSERT_TRUE(pump_until([&] { return s.loads == 1; }, 20s)) << "the page did not load";
  for (const char* leave :
       {"location.href = 'quillmar://localhost/away.html';",
        "document.getElementById('away').click();",
        "window.open('quillmar://localhost/away.html');", "location.reload();"}) {
    SCOPED_TRACE(leave);
    webview->eval(view, leave);
    // A resource the page fetches without leaving: proof that the script before it ran.
    std::string probe = std::string("/probe-") + std::to_string(s.paths.size()) + ".png";
    webview->eval(view, ("new Image().src = '" + probe.substr(1) + "';").c_str());
    EXPECT_TRUE(pump_until([&] { return served(s, probe); }, 10s));
    // The check never holds, so this turns the loop for the full 300 ms, giving a late navigation
    // time to show up.
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(served(s, "/away.html"));
    EXPECT_EQ(s.loads, 1);
  }
  // Catches a reload that requested the page again, even if that load never finished.
  EXPECT_EQ(std::count(s.paths.begin(), s.paths.end(), "/index.html"), 1);
  gtk_widget_destroy(window);
  g_object_unref(context);
}

}  // namespace
}  // namespace quillmar::test_support
