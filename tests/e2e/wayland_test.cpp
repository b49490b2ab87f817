// The desktop agent in a Wayland session: a headless Weston beside the Xvfb tests. GTK
// picks its Wayland backend; the window shows, comes back on a second launch and gets
// its page refreshed. Headless Weston has no input devices, so nothing can ask the window
// to close there: hiding is covered under X11, through the same code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "e2e/desktop.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

class WaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return !port_accepts(47777); }, 60s)) << "port 47777 stays busy";
    std::filesystem::create_directories(agent_.data_dir());
    write_file(agent_.data_dir() / "pairing.json", R"({"code":"246810","paired":false})");
  }

  std::optional<Weston::View> window() const {
    return weston_.toplevel(agent_.pid(), "Quillmar Agent");
  }

  // Rows of the window's content that cross the code box (its #1e293b background at the
  // box's left edge) and hold light text: the six digits fill many, the dashes few.
  int code_rows() const {
    auto view = window();
    if (!view) return 0;
    Screenshot s(weston_, (home_.path() / "wayland").string());
    const Weston::Rect& r = view->opaque;
    int rows = 0;
    for (int y = r.y0; y < r.y1; ++y) {
      bool box = false;
      bool light = false;
      for (int x = r.x0; x < r.x1; ++x) {
        auto p = s.at(x, y);
        if (p == Screenshot::Rgb{0x1e, 0x29, 0x3b}) box = true;
        if (box && p.r > 0xB0 && p.g > 0xB0 && p.b > 0xB0) light = true;
      }
      rows += box && light;
    }
    return rows;
  }

  TempDir home_;
  Weston weston_;
  AgentProcess agent_{
      home_.path(),
      {{"WAYLAND_DISPLAY", weston_.display_name()}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}}};
  Tray tray_;
};

TEST_F(WaylandTest, WithoutATrayTheWindowShowsTheCodeAtStartAndComesBackOnASecondLaunch) {
  agent_.start();
  ASSERT_TRUE(tray_.find(agent_.pid())) << agent_.stderr_text();
  ASSERT_TRUE(eventually([&] { return window().has_value(); }, 15s)) << weston_.scene_graph();
  EXPECT_TRUE(eventually([&] { return code_rows() >= 15; }, 15s)) << "the code is not shown";

  // As a launch from the desktop entry, with the compositor's activation token.
  agent_.set_env("XDG_ACTIVATION_TOKEN", "token-from-the-launcher");
  auto second = agent_.launch_again({}, 10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0) << second->status;
  EXPECT_TRUE(window().has_value());
  EXPECT_TRUE(agent_.running());
  // Nothing but the agent's own lines: no GTK warning or critical at start or at a show.
  // (A headless Weston has no seat, which GDK asserts on; a desktop session has one.)
  for (const std::string& text : {agent_.stderr_text(), second->stderr_text}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() ||
          line.ends_with("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed")) {
        continue;
      }
      EXPECT_TRUE(line.starts_with("quillmar-agent: ")) << line;
    }
  }
}

TEST_F(WaylandTest, WithATrayTheWindowWaitsForShowStatusAndThenShowsTheCode) {
  StatusNotifierWatcher watcher;
  agent_.start();
  ASSERT_TRUE(tray_.find(agent_.pid())) << agent_.stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window().has_value()) << weston_.scene_graph();

  ASSERT_TRUE(tray_.click("Show status"));
  ASSERT_TRUE(eventually([&] { return window().has_value(); }, 15s)) << weston_.scene_graph();
  EXPECT_TRUE(eventually([&] { return code_rows() >= 15; }, 15s)) << "the code is not shown";

  ASSERT_TRUE(tray_.click_without_answer("Quit"));
  auto status = agent_.wait_for_exit(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace quillmar::test_support
