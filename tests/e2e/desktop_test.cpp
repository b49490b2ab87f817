// The real agent on a private X server and session bus: its window, its tray menu, a
// second launch, start at login and the headless fallback.
// e2e/desktop.h brings X11's macros (None, Status, ...), which must come after gtest's
// headers, not first as the formatter puts a test's own header.
// clang-format off
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e/desktop.h"
// clang-format on
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

constexpr Screenshot::Rgb kBackground{0x0f, 0x17, 0x2a};  // the page's #0f172a

// Where the page draws, in window coordinates (420 × 320).
struct Region {
  int x0, x1, y0, y1;
};
constexpr Region kCodeBox{30, 390, 95, 180};
// The status row: the waiting text reaches in here, "starting…" (set to the right) does not.
constexpr Region kStatusValueLeft{130, 300, 145, 175};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other agents on this machine use the fixed port now and then; wait for it.
    ASSERT_TRUE(eventually([] { return !port_accepts(47777); }, 60s)) << "port 47777 stays busy";
    std::filesystem::create_directories(agent_.data_dir());
    write_file(agent_.data_dir() / "pairing.json", R"({"code":"246810","paired":false})");
    // A desktop with a tray, unless a test takes it away.
    watcher_.emplace();
  }

  void start() {
    agent_.start();
    ASSERT_TRUE(tray_.find(agent_.pid())) << agent_.stderr_text();
    // Nothing but the start-up probe's connection may show up there.
    EXPECT_EQ(agent_.stderr_text().find("WS server error"), std::string::npos)
        << agent_.stderr_text();
  }

  Window main_window() {
    std::vector<Window> found;
    eventually([&] {
      found = x_.windows_of(agent_.pid(), "Quillmar Agent");
      return !found.empty();
    });
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? None : found[0];
  }

  Screenshot shot(const std::string& name) {
    return Screenshot(x_, (home_.path() / name).string());
  }

  // Rows of the region (window coordinates) that hold light text pixels.
  static int light_rows(const Screenshot& s, const Xvfb::Geometry& g, Region r) {
    int rows = 0;
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) {
        auto p = s.at(g.x + x, g.y + y);
        if (p.r > 0xB0 && p.g > 0xB0 && p.b > 0xB0) {
          ++rows;
          break;
        }
      }
    }
    return rows;
  }
  // Pixels of the region that are not the page background.
  static int ink(const Screenshot& s, const Xvfb::Geometry& g, Region r) {
    int n = 0;
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) n += s.at(g.x + x, g.y + y) != kBackground;
    }
    return n;
  }
  // Waits for the page to be drawn (its background in the bottom corner), then for
  // check to hold on a screenshot.
  bool page_shows(Window w,
                  const std::function<bool(const Screenshot&, const Xvfb::Geometry&)>& check) {
    int n = 0;
    return eventually(
        [&] {
          auto g = x_.geometry(w);
          Screenshot s =
              shot(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "-" + std::to_string(n++));
          return s.at(g.x + 5, g.y + g.height - 5) == kBackground &&
                 s.at(g.x + g.width - 5, g.y + 5) == kBackground && check(s, g);
        },
        15s);
  }

  // Saves part of the screen (w × h from x, y) as <docs>/<name>.png when
  // QUILLMAR_DOCS_SHOTS names the docs folder; README shows them.
  void keep_for_docs(const std::string& name, int x, int y, int w, int h) {
    const char* docs = std::getenv("QUILLMAR_DOCS_SHOTS");
    if (!docs || !*docs) return;
    std::string command = "DISPLAY=" + x_.display_name() + " import -window root -crop " +
                          std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                          "+" + std::to_string(y) + " +repage '" +
                          (std::filesystem::path(docs) / (name + ".png")).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }

  TempDir home_;
  Xvfb x_;
  AgentProcess agent_{
      home_.path(), {{"DISPLAY", x_.display_name()}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}}};
  Tray tray_;
  std::optional<StatusNotifierWatcher> watcher_;
};

TEST_F(DesktopTest, StartsWithTheWindowHiddenAndNoWebContentProcess) {
  start();
  EXPECT_TRUE(eventually([&] { return !watcher_->items().empty(); })) << "no item registered";
  Window w = main_window();
  ASSERT_NE(w, None);
  EXPECT_FALSE(x_.viewable(w));
  auto g = x_.geometry(w);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 320);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(web_processes_of(agent_.pid()).empty());
  EXPECT_FALSE(x_.viewable(w));
  // Neither WebKit nor a GL driver has been mapped: they come with the first show.
  for (const char* file : {"libquillmar_webview.so", "libwebkit2gtk", "_dri.so", "libLLVM"}) {
    EXPECT_FALSE(maps_file(agent_.pid(), file)) << file;
  }
}

TEST_F(DesktopTest, TheTrayShowsTheIconTitleAndMenu) {
  start();
  EXPECT_EQ(tray_.property("Title"), "Quillmar Agent");
  EXPECT_EQ(tray_.property("Status"), "Active");
  EXPECT_EQ(tray_.property("Category"), "ApplicationStatus");
  auto icon_dir = tray_.property("IconThemePath");
  auto icon_name = tray_.property("IconName");
  ASSERT_TRUE(icon_dir && icon_name);
  std::string png = read_file(std::filesystem::path(*icon_dir) / (*icon_name + ".png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));  // 32 × 32

  struct Expected {
    std::string type, label;
    bool enabled;
    std::string toggle_type;
    int toggle_state;
  };
  const Expected expected[] = {
      {"", "Pairing code: 246810", false, "", -1},
      {"separator", "", true, "", -1},
      {"", "Start with Windows", true, "checkmark", 0},
      {"", "Check for updates", true, "", -1},
      {"", "Updates: not checked yet", false, "", -1},
      {"separator", "", true, "", -1},
      {"", "Show status", true, "", -1},
      {"", "Quit", true, "", -1},
  };
  auto layout = tray_.layout();
  ASSERT_EQ(layout.size(), std::size(expected));
  for (std::size_t i = 0; i < layout.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout[i].type, expected[i].type);
    if (i == 4) {
      // The start-up update check runs at once; a test machine cannot reach the built-in
      // feed, so by now the line may already tell so.
      EXPECT_TRUE(layout[i].label == expected[i].label ||
                  layout[i].label == "Updates: check failed")
          << layout[i].label;
    } else {
      EXPECT_EQ(layout[i].label, expected[i].label);
    }
    EXPECT_EQ(layout[i].enabled, expected[i].enabled);
    EXPECT_EQ(layout[i].toggle_type, expected[i].toggle_type);
    EXPECT_EQ(layout[i].toggle_state, expected[i].toggle_state);
  }
}

// Another program holds the port: the agent runs on, and its tray's first line says
// that it cannot be reached instead of showing a code no page could use.
TEST_F(DesktopTest, APortHeldByAnotherProgramIsSaidInTheTray) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::make_address("127.0.0.1"), 47777});
  agent_.start("WS server error");
  ASSERT_TRUE(tray_.find(agent_.pid())) << agent_.stderr_text();
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: WS server error: Address already in use (os error 98)\n"));
  const std::string busy = "Not reachable: port 47777 is in use by another program";
  std::string first;
  EXPECT_TRUE(eventually([&] {
    auto layout = tray_.layout();
    first = layout.empty() ? "" : layout[0].label;
    return first == busy;
  })) << first;
  EXPECT_TRUE(agent_.running());
}

TEST_F(DesktopTest, ASecondLaunchHandsOverAndBringsUpTheWindowRefreshed) {
  start();
  Window w = main_window();
  ASSERT_FALSE(x_.viewable(w));

  auto second = agent_.launch_again({"--from-a-second-launch"}, 10s);
  ASSERT_TRUE(second) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0) << second->status;
  EXPECT_EQ(second->stderr_text, "");  // no "WS server error": it never tried the port
  std::cout << "second launch ended after " << second->took.count() << " ms\n";

  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  EXPECT_TRUE(agent_.running());
  EXPECT_FALSE(web_processes_of(agent_.pid()).empty());
  EXPECT_TRUE(maps_file(agent_.pid(), "libquillmar_webview.so"));
  // The code and the status, not the placeholders: digits fill the code box's height,
  // the waiting text reaches far to the left.
  EXPECT_TRUE(page_shows(w, [](const Screenshot& s, const Xvfb::Geometry& g) {
    return light_rows(s, g, kCodeBox) >= 15 && ink(s, g, kStatusValueLeft) > 50;
  }));

  // Again while shown: still handed over, still in front.
  second = agent_.launch_again({}, 10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0);
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  EXPECT_EQ(x_.windows_of(agent_.pid(), "Quillmar Agent"), std::vector<Window>{w});
}

// Desktops match a window to its desktop entry by WM_CLASS (the entry's StartupWMClass);
// a launch from the entry carries a startup id, which the running agent's window takes
// on, so that a window manager that guards focus lets it come to the front.
TEST_F(DesktopTest, TheWindowIsTheEntrysAndTakesASecondLaunchsStartupId) {
  start();
  Window w = main_window();
  EXPECT_EQ(x_.class_hint(w),
            (std::pair<std::string, std::string>{QUILLMAR_APP_ID, QUILLMAR_APP_ID}));
  const std::string id = "launcher-4321-host-quillmar_agent-0_TIME1234";
  agent_.set_env("DESKTOP_STARTUP_ID", id);
  auto second = agent_.launch_again({}, 10s);
  ASSERT_TRUE(second) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0) << second->status;
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  // GTK takes the launch's time from the id: the window manager weighs the request to
  // raise the window by it.
  EXPECT_TRUE(eventually([&] { return x_.cardinal_property(w, "_NET_WM_USER_TIME") == 1234; }))
      << agent_.stderr_text();
}

// All of the page within its window: nothing scrolls (the right edge is the page's
// background, where a scroll bar would be) and the hint, its last line, stands above the
// bottom padding; also with text 25% larger, as the desktops' text scaling sets it.
TEST_F(DesktopTest, ThePageFitsItsWindowAlsoWithLargerText) {
  struct Case {
    const char* name;
    const char* settings;
    const char* shot;
  };
  for (const Case& c :
       {Case{"default", nullptr, "page"},
        Case{"text at 125%", "[Settings]\ngtk-xft-dpi=122880\n", "page-text-125"}}) {
    SCOPED_TRACE(c.name);
    if (c.settings) {
      std::filesystem::create_directories(home_.path() / ".config" / "gtk-3.0");
      write_file(home_.path() / ".config" / "gtk-3.0" / "settings.ini", c.settings);
    }
    start();
    Window w = main_window();
    ASSERT_TRUE(tray_.click("Show status"));
    ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
    EXPECT_TRUE(page_shows(w, [](const Screenshot& s, const Xvfb::Geometry& g) {
      if (light_rows(s, g, Region{30, g.width - 30, 60, 200}) < 15) return false;  // the code
      if (ink(s, g, Region{g.width - 14, g.width, 0, g.height}) > 0) return false;
      if (ink(s, g, Region{0, g.width, g.height - 8, g.height}) > 0) return false;
      // The hint's grey (#64748b, smoothed against the background) low in the page.
      int hint = 0;
      for (int y = g.height * 3 / 5; y < g.height - 8; ++y) {
        for (int x = 20; x < g.width - 20; ++x) {
          auto p = s.at(g.x + x, g.y + y);
          hint += p.b > 0x60 && p.b < 0xA0 && p.r > 0x40 && p.r < 0x80;
        }
      }
      return hint > 30;
    })) << "the page scrolls or its end is not shown";
    auto g = x_.geometry(w);
    keep_for_docs(c.shot, g.x, g.y, g.width, g.height);
    ASSERT_TRUE(tray_.click_without_answer("Quit"));
    ASSERT_TRUE(agent_.wait_for_exit(10s));
  }
}

TEST_F(DesktopTest, ShowStatusWritesTheCodeAndStatusIntoTheShownWindow) {
  start();
  Window w = main_window();
  ASSERT_TRUE(tray_.click("Show status"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  // Digits fill the code box's height; the waiting text reaches far to the left.
  EXPECT_TRUE(page_shows(w, [](const Screenshot& s, const Xvfb::Geometry& g) {
    return light_rows(s, g, kCodeBox) >= 15 && ink(s, g, kStatusValueLeft) > 50;
  }));
  // The page is drawn without GDK's GL, and no library warns about that (or anything else).
  std::istringstream lines(agent_.stderr_text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("quillmar-agent: ")) << line;
  }
}

TEST_F(DesktopTest, ClosingOnlyHidesAndShowBringsBackTheSameWindow) {
  start();
  Window w = main_window();
  ASSERT_TRUE(tray_.click("Show status"));
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  x_.request_close(w);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(w); }));
  EXPECT_TRUE(x_.exists(w));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent_.running());
  EXPECT_TRUE(port_accepts(47777));
  EXPECT_TRUE(tray_.item("Quit"));

  ASSERT_TRUE(tray_.click("Show status"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  EXPECT_EQ(x_.windows_of(agent_.pid(), "Quillmar Agent"), std::vector<Window>{w});
}

TEST_F(DesktopTest, StartWithWindowsCreatesAndRemovesTheAutostartEntry) {
  start();
  auto entry = home_.path() / ".config" / "autostart" / "Quillmar Agent.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));

  ASSERT_TRUE(tray_.click("Start with Windows"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }));
  std::string agent = std::filesystem::canonical(QUILLMAR_AGENT_BINARY).string();
  EXPECT_NE(read_file(entry).find("\nExec=\"" + agent + "\"\n"), std::string::npos)
      << read_file(entry);
  EXPECT_TRUE(eventually([&] { return tray_.item("Start with Windows")->toggle_state == 1; }));

  ASSERT_TRUE(tray_.click("Start with Windows"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return tray_.item("Start with Windows")->toggle_state == 0; }));
}

TEST_F(DesktopTest, AFailedStartWithWindowsLeavesTheMarkAsTheEntryIs) {
  // A file where the autostart folder should be: no entry can be written.
  auto folder = home_.path() / ".config" / "autostart";
  std::filesystem::create_directories(folder.parent_path());
  write_file(folder, "not a folder");
  start();
  ASSERT_EQ(tray_.item("Start with Windows")->toggle_state, 0);
  ASSERT_TRUE(tray_.click("Start with Windows"));
  // The click's own flip is taken back once the entry is read again.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(eventually([&] { return tray_.item("Start with Windows")->toggle_state == 0; }));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder));
  EXPECT_TRUE(agent_.running());
}

TEST_F(DesktopTest, AnEnabledEntryStartsChecked) {
  auto entry = home_.path() / ".config" / "autostart" / "Quillmar Agent.desktop";
  std::filesystem::create_directories(entry.parent_path());
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=/bin/true\n");
  start();
  EXPECT_EQ(tray_.item("Start with Windows")->toggle_state, 1);
}

TEST_F(DesktopTest, QuitEndsTheAgentWithZeroAndFreesThePort) {
  start();
  ASSERT_TRUE(tray_.click_without_answer("Quit"));
  auto status = agent_.wait_for_exit(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(port_accepts(47777));
}

// A desktop where no tray can show the icon (stock GNOME): the window is the agent's face.
class NoTrayTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    watcher_.reset();
  }
};

TEST_F(NoTrayTest, TheWindowShowsTheCodeAtStartAndItsMenuQuits) {
  start();
  Window w = main_window();
  ASSERT_NE(w, None);
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
  // The header bar moves the page down: look for the code anywhere in the window's upper
  // part rather than in the usual box.
  EXPECT_TRUE(eventually(
      [&] {
        auto g = x_.geometry(w);
        Screenshot s = shot("no-tray");
        return light_rows(s, g, Region{30, g.width - 30, 40, std::min(g.height, 260)}) >= 15;
      },
      15s));
  // The header bar is laid out with the window, not set on it afterwards.
  std::istringstream lines(agent_.stderr_text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("quillmar-agent: ")) << line;
  }
  x_.type({"F10"});
  std::this_thread::sleep_for(500ms);
  keep_for_docs("desktop-without-tray", 0, 0, 520, 400);
  // The menu opens on its first item that can be used; the last one is "Quit".
  x_.type({"Up", "Return"});
  auto status = agent_.wait_for_exit(10s);
  ASSERT_TRUE(status) << "still running\n" << agent_.stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(port_accepts(47777));
}

TEST_F(NoTrayTest, ClosingHidesAndASecondLaunchBringsItBack) {
  start();
  Window w = main_window();
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  x_.request_close(w);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(w); }));
  EXPECT_TRUE(agent_.running());
  auto second = agent_.launch_again({}, 10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return x_.viewable(w) && x_.focused(w); }));
}

TEST_F(NoTrayTest, AHostThatComesLaterGetsTheTrayIconAndTheWindowStays) {
  start();
  Window w = main_window();
  ASSERT_TRUE(eventually([&] { return x_.viewable(w); }));
  watcher_.emplace();
  EXPECT_TRUE(eventually([&] { return !watcher_->items().empty(); })) << "no item registered";
  EXPECT_TRUE(tray_.item("Quit"));
  EXPECT_TRUE(x_.viewable(w));
  EXPECT_EQ(x_.windows_of(agent_.pid(), "Quillmar Agent"), std::vector<Window>{w});
}

TEST_F(NoTrayTest, AnXEmbedTrayIsAHostToo) {
  XEmbedTray tray(x_);
  start();
  Window w = main_window();
  ASSERT_NE(w, None);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(x_.viewable(w));
  // The icon sits in the tray at the bottom right; a click opens the menu there.
  x_.click(x_.screen_width() - 16, x_.screen_height() - 16, 1);
  std::this_thread::sleep_for(700ms);
  keep_for_docs("desktop-with-tray", x_.screen_width() - 420, x_.screen_height() - 420, 420, 420);
}

// The installed bundle on the desktop: the program finds its modules inside the bundle, and
// runs on without them.
class DesktopBundleTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) + "' --prefix '" +
                          bundle_.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    bundle_ = std::filesystem::canonical(bundle_);
    agent_.set_binary(bundle_ / "bin" / "quillmar_agent");
  }
  std::filesystem::path modules() const { return modules(bundle_); }
  static std::filesystem::path modules(const std::filesystem::path& bundle) {
    return bundle / "lib" / "quillmar-agent";
  }
  std::string not_in_bundle(const std::string& file) const { return not_in(bundle_, file); }
  static std::string not_in(const std::filesystem::path& bundle, const std::string& file) {
    return file + " is not in \"" + modules(bundle).string() + "\" or \"" +
           (bundle / "bin").string() + "\"";
  }
  // A start settles a plain-folder install into a link to a version folder beside it; from
  // then on the running program and its modules are that folder's.
  std::filesystem::path settled_bundle() const {
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_symlink(bundle_); }))
        << "the start did not turn the folder into a link";
    return std::filesystem::canonical(bundle_);
  }

  std::filesystem::path bundle_ = home_.path() / "Quillmar Agent";
};

TEST_F(DesktopBundleTest, TheInstalledProgramShowsItsPageWithTheBundlesModules) {
  start();
  Window w = main_window();
  const std::filesystem::path bundle = settled_bundle();
  EXPECT_TRUE(maps_file(agent_.pid(), (modules(bundle) / "libquillmar_shell_gtk.so").string()));
  ASSERT_TRUE(tray_.click("Show status"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
  EXPECT_TRUE(page_shows(w, [](const Screenshot& s, const Xvfb::Geometry& g) {
    return light_rows(s, g, kCodeBox) >= 15;
  }));
  EXPECT_TRUE(maps_file(agent_.pid(), (modules(bundle) / "libquillmar_webview.so").string()));
}

TEST_F(DesktopBundleTest, WithoutTheWebViewTheWindowShowsEmptyAndTheAgentRunsOn) {
  std::filesystem::remove(modules() / "libquillmar_webview.so");
  start();
  Window w = main_window();
  const std::string line = "quillmar-agent: unable to load the web view, windows stay empty: " +
                           not_in(settled_bundle(), "libquillmar_webview.so") + "\n";
  for (int show = 0; show < 2; ++show) {
    ASSERT_TRUE(tray_.click("Show status"));
    EXPECT_TRUE(eventually([&] { return x_.viewable(w); }));
    x_.request_close(w);
    EXPECT_TRUE(eventually([&] { return !x_.viewable(w); }));
  }
  EXPECT_TRUE(agent_.wait_for_stderr(line));
  std::string text = agent_.stderr_text();
  EXPECT_EQ(text.find(line), text.rfind(line)) << "said more than once:\n" << text;
  EXPECT_TRUE(agent_.running());
  EXPECT_TRUE(port_accepts(47777));
  EXPECT_TRUE(web_processes_of(agent_.pid()).empty());
  EXPECT_TRUE(tray_.item("Quit"));
}

TEST_F(DesktopBundleTest, WithoutTheGtkShellTheAgentRunsHeadless) {
  std::filesystem::remove(modules() / "libquillmar_shell_gtk.so");
  agent_.start();
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: a display is named but the desktop shell did not load, running without "
      "a tray: " +
      not_in_bundle("libquillmar_shell_gtk.so") + "\n"))
      << agent_.stderr_text();
  EXPECT_EQ(agent_.stderr_text().find("no display"), std::string::npos) << agent_.stderr_text();
  EXPECT_TRUE(port_accepts(47777));
}

TEST(HeadlessFallbackTest, ADisplayThatCannotBeOpenedMeansHeadless) {
  ASSERT_TRUE(eventually([] { return !port_accepts(47777); }, 60s)) << "port 47777 stays busy";
  TempDir home;
  AgentProcess agent(home.path(), {{"DISPLAY", ":4321"}});
  agent.start();
  EXPECT_TRUE(agent.wait_for_stderr("quillmar-agent: no display, running without a tray\n"));
  int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HeadlessFallbackTest, WithoutADisplayNoDesktopLibraryIsMapped) {
  ASSERT_TRUE(eventually([] { return !port_accepts(47777); }, 60s)) << "port 47777 stays busy";
  TempDir home;
  AgentProcess agent(home.path());
  agent.start();
  EXPECT_TRUE(agent.wait_for_stderr("quillmar-agent: no display, running without a tray\n"));
  for (const char* file : {"libquillmar_shell_gtk.so", "libgtk-3", "libgdk-3", "libwebkit2gtk"}) {
    EXPECT_FALSE(maps_file(agent.pid(), file)) << file;
  }
}

}  // namespace
}  // namespace quillmar::test_support
