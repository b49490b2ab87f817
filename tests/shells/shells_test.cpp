// The real agent on the real desktop shells, checked from outside as a user would see it:
// the icon in the tray or the window at start, the code in the tray menu or the window, the
// whole page within its window, a second launch that brings the window in front of another,
// the name the shell shows for the window, and Quit; on GNOME, the page with its text at 125%.
//
// A shell that is not installed is skipped (scripts/deps --desktops installs them all).
// QUILLMAR_SHELL_SCREENSHOTS=<folder> keeps one picture of each shell there (docs/shells).
#include <gtest/gtest.h>
// After gtest, whose names X's macros (None) would clash with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/status_window.h"
#include "shells/session.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {

// gtest names a failed case's shell by this.
void PrintTo(const ShellKind& kind, std::ostream* out) { *out << kind.name; }

namespace {

using namespace std::chrono_literals;

constexpr char kCode[] = "246810";
constexpr char kTitle[] = "Quillmar Agent";
// The icon's blue (icons/, scripts/make_icons), as the panels draw it.
constexpr int kIconBlue[] = {0x1e, 0x50, 0xc8};

const ShellKind kShells[] = {
    {"gnome-x11", {"gnome-shell"}, false, false, false},
    {"gnome-x11-appindicator",
     {"gnome-shell", "/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com"},
     true,
     false,
     true},
    {"gnome-wayland", {"gnome-shell", "gnome-screenshot"}, false, true, false},
    {"xfce",
     {"xfwm4", "xfce4-panel", "/usr/lib/x86_64-linux-gnu/xfce4/panel/plugins/libsystray.so"},
     true,
     false,
     false},
    {"plasma", {"kwin_x11", "plasmashell"}, true, false, false},
};

bool installed(const std::string& program) {
  if (program.starts_with("/")) return std::filesystem::exists(program);
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// The X server's time now, as a launcher takes it from the click that launches a program.
Time server_time(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  Atom a = XInternAtom(d, "QUILLMAR_TIME", False);
  XChangeProperty(d, w, a, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XEvent event;
  XWindowEvent(d, w, PropertyChangeMask, &event);
  Time t = event.xproperty.time;
  XDestroyWindow(d, w);
  XFlush(d);
  return t;
}

Window active_window(Display* d) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (count == 1) active = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  return active;
}

std::vector<Window> managed_windows(Display* d) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<Window> windows;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                         4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* list = reinterpret_cast<Window*>(data);
    windows.assign(list, list + count);
    XFree(data);
  }
  return windows;
}

class ShellTest : public ::testing::TestWithParam<ShellKind> {
 protected:
  void SetUp() override {
    std::string missing;
    for (const auto& program : GetParam().programs) {
      if (!installed(program)) missing += " " + program;
    }
    for (const char* tool : {"tesseract", "import", "convert"}) {
      if (!installed(tool)) missing += std::string(" ") + tool;
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
    ASSERT_TRUE(eventually([] { return !port_accepts(47777); }, 60s)) << "port 47777 stays busy";
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "pairing.json",
               std::string(R"({"code":")") + kCode + R"(","paired":false})");
    install_entry();
  }

  std::filesystem::path data_dir() const {
    return home_.path() / ".local" / "share" / QUILLMAR_APP_ID;
  }

  // The desktop entry and icon as install.sh puts them, naming the agent of this build: the
  // shells match the window to it and launch it from their search.
  void install_entry() {
    auto share = home_.path() / ".local" / "share";
    std::filesystem::create_directories(share / "applications");
    std::string entry =
        read_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "config" / "agent.desktop.in");
    for (auto at = entry.find("@APP_ID@"); at != std::string::npos; at = entry.find("@APP_ID@")) {
      entry.replace(at, 8, QUILLMAR_APP_ID);
    }
    std::istringstream lines(entry);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Exec=")) line = "Exec=\"" + std::string(QUILLMAR_AGENT_BINARY) + "\"";
      if (line.starts_with("TryExec=")) line = "TryExec=" + std::string(QUILLMAR_AGENT_BINARY);
      if (line.starts_with("Icon=")) line = std::string("Icon=") + QUILLMAR_APP_ID;
      out += line + "\n";
    }
    write_file(share / "applications" / (std::string(QUILLMAR_APP_ID) + ".desktop"), out);
    auto icons = share / "icons" / "hicolor" / "128x128" / "apps";
    std::filesystem::create_directories(icons);
    std::filesystem::copy_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "icons" / "128x128.png",
                               icons / (std::string(QUILLMAR_APP_ID) + ".png"));
  }

  // The agent's one window, once the window manager shows it: among the windows it
  // manages (which it may have put into frames of its own).
  Window agent_window(const DesktopSession& s, const AgentProcess& agent) {
    Display* d = s.x()->display();
    Window found = None;
    eventually(
        [&] {
          for (Window w : managed_windows(d)) {
            auto pid = s.x()->cardinal_property(w, "_NET_WM_PID");
            if (pid && *pid == agent.pid() && s.x()->title(w) == kTitle && s.x()->viewable(w)) {
              found = w;
            }
          }
          return found != None;
        },
        20s);
    return found;
  }

  // The window as the screen shows it, with the window manager's frame, if any, around it.
  Box on_screen(const DesktopSession& s, Window w) {
    auto g = s.x()->geometry(w);
    return Box{std::max(g.x - 10, 0), std::max(g.y - 40, 0), g.width + 20, g.height + 50};
  }

  // Waits until the region reads each text; the last reading for a failure.
  bool shows(const DesktopSession& s, const std::string& name, std::optional<Box> region,
             const std::vector<std::string>& texts, std::string& read,
             std::chrono::seconds timeout = 30s) {
    return eventually(
        [&] {
          Picture p = s.screenshot(name);
          read = p.text(region, texts);
          for (const auto& t : texts) {
            if (!reads(read, t)) return false;
          }
          return true;
        },
        timeout);
  }

  std::vector<std::string> page_texts() const {
    return {"Quillmar Print Agent",
            "Enter this pairing code in the Quillmar web app to connect.",
            kCode,
            "Status",
            "waiting to pair — enter the code in Quillmar settings",
            "Listening on",
            "127.0.0.1:47777",
            GetParam().tray
                ? "This window can be closed — the agent keeps running from the system tray."
                : app::kHintWithoutTray};
  }

  // Where the tray icon is: the icon's blue in the right half of a panel along the top or
  // the bottom (the left half holds launchers, whose icons may be blue too).
  std::optional<Box> tray_icon(const DesktopSession& s) {
    Picture p = s.screenshot("tray");
    const int half = p.width() / 2;
    for (Box strip : {Box{half, 0, half, 40}, Box{half, p.height() - 60, half, 60}}) {
      if (auto icon = p.find_colour(kIconBlue[0], kIconBlue[1], kIconBlue[2], strip)) return icon;
    }
    return std::nullopt;
  }

  // Opens the tray icon's menu and waits for it to read texts; the menu's words. A menu
  // that does not come (a click the panel took for something else) is closed and the icon
  // clicked again.
  std::vector<Word> open_tray_menu(const DesktopSession& s, Box icon,
                                   const std::vector<std::string>& texts) {
    std::vector<Word> words;
    std::string read;
    const bool top = icon.y < 100;
    for (int attempt = 0; attempt < 4 && words.empty(); ++attempt) {
      if (attempt > 0) s.keys({"Escape"});
      s.click(icon.center_x(), icon.center_y());
      eventually(
          [&] {
            Picture p = s.screenshot("menu");
            int left = std::max(icon.center_x() - 450, 0);
            Box region{left, top ? 0 : p.height() - 420, std::min(700, p.width() - left), 420};
            read = p.text(region, texts);
            for (const auto& t : texts) {
              if (!reads(read, t)) return false;
            }
            words = p.words(region);
            return true;
          },
          10s);
    }
    EXPECT_FALSE(words.empty()) << "the menu does not read " << texts.front() << ":\n" << read;
    return words;
  }

  static std::optional<Box> word(const std::vector<Word>& words, const std::string& text) {
    for (const auto& w : words) {
      if (reads(w.text, text) && w.text.size() <= text.size() + 2) return w.box;
    }
    return std::nullopt;
  }

  // A failed case leaves its screenshots beside the pictures, to see what went wrong.
  void TearDown() override {
    const char* dir = std::getenv("QUILLMAR_SHELL_SCREENSHOTS");
    if (!dir || !*dir || !HasFailure() || !std::filesystem::exists(home_.path() / "shots")) return;
    auto to = std::filesystem::path(dir) / (GetParam().name + "-failed");
    std::filesystem::remove_all(to);
    std::filesystem::copy(home_.path() / "shots", to);
  }

  void keep_screenshot(const Picture& p, const std::string& suffix = "") {
    const char* dir = std::getenv("QUILLMAR_SHELL_SCREENSHOTS");
    if (!dir || !*dir) return;
    p.save(std::filesystem::path(dir) / (GetParam().name + suffix + ".png"),
           Box{0, 0, p.width(), p.height()}, 640);
  }

  TempDir home_;
};

TEST_P(ShellTest, TheAgentAsAUserMeetsIt) {
  const ShellKind& kind = GetParam();
  const bool gnome = kind.name.starts_with("gnome");
  DesktopSession session(kind, home_.path());
  AgentProcess agent(home_.path(), session.environment());
  agent.start();
  Display* d = session.x() ? session.x()->display() : nullptr;
  std::string read;

  // Where to read the page: the agent's window on X; on Wayland, where no program learns
  // where the compositor put another's window, the whole screen.
  Window w = None;
  auto page = [&]() -> std::optional<Box> {
    if (!d) return std::nullopt;
    return on_screen(session, w);
  };

  std::optional<Box> icon;
  if (kind.tray) {
    // The icon in the panel, the code in its menu, and "Show status" opens the window.
    ASSERT_TRUE(eventually([&] { return (icon = tray_icon(session)).has_value(); }, 30s))
        << "no icon in the panel\n"
        << session.log();
    auto words = open_tray_menu(session, *icon, {std::string("Pairing code: ") + kCode, "Quit"});
    auto show = word(words, "Show");
    ASSERT_TRUE(show) << "no \"Show status\" in the menu";
    session.click(show->center_x(), show->center_y());
    w = agent_window(session, agent);
    ASSERT_NE(w, None) << "Show status shows no window\n" << agent.stderr_text();
  } else if (d) {
    w = agent_window(session, agent);
    ASSERT_NE(w, None) << "no window at start\n" << agent.stderr_text() << session.log();
  }

  // The whole page within the window (shown at start where there is no tray), the code the
  // agent holds among it.
  EXPECT_TRUE(shows(session, "page", page(), page_texts(), read))
      << "the page does not read whole:\n"
      << read << agent.stderr_text();
  if (d) {
    EXPECT_EQ(session.x()->class_hint(w).second, QUILLMAR_APP_ID);
    EXPECT_EQ(session.x()->title(w), kTitle);
  }

  // Another program's window over it, then a second launch brings the agent's to the front.
  session.start_other_window();
  if (d) {
    ASSERT_TRUE(
        eventually([&] { return session.x()->title(active_window(d)) == "Other window"; }, 20s))
        << "the other window did not come up\n"
        << session.log();
  }
  EXPECT_TRUE(
      eventually([&] { return !reads(session.screenshot("covered").text(page()), kCode); }, 30s))
      << "the other window does not cover the agent's";
  auto launch_from_search = [&] {
    session.keys({"Super_L"});
    std::this_thread::sleep_for(500ms);
    session.type_text("quillmar");
    EXPECT_TRUE(shows(session, "search", std::nullopt, {kTitle}, read, 20s)) << read;
    session.keys({"Return"});
  };
  if (gnome) {
    // From the shell's search, as a user launches it.
    launch_from_search();
  } else {
    // As a launcher does: with a startup id that carries the time of the click.
    agent.set_env("DESKTOP_STARTUP_ID", "launcher-" + std::to_string(::getpid()) + "_TIME" +
                                            std::to_string(server_time(d)));
    auto second = agent.launch_again({}, 20s);
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0) << second->status;
  }
  if (d) {
    EXPECT_TRUE(eventually([&] { return active_window(d) == w; }, 20s))
        << "active: " << session.x()->title(active_window(d)) << "\n"
        << agent.stderr_text();
  }
  EXPECT_TRUE(shows(session, "front", page(), {kCode, "Listening on"}, read))
      << "the page is not in front:\n"
      << read;

  // The name the shell shows for it: GNOME's top bar names the focused application. With a
  // tray the window stays out of the task bar and the task switcher (the tray is the
  // agent's face), and GNOME then names no application for it.
  auto top_bar_names_it = [&] {
    Picture top = session.screenshot("top-bar");
    read = top.text(Box{0, 0, top.width() / 2, 30}, {kTitle});
    return reads(read, kTitle);
  };
  if (gnome && !kind.tray) {
    EXPECT_TRUE(eventually(top_bar_names_it, 10s)) << read;

    // Closed, the window comes back from the search as well: the shell starts the program
    // again, which hands its launch's startup id (X11) or activation token (Wayland) to the
    // running agent, whose window then comes to the front.
    session.chord("Alt_L", "F4");
    EXPECT_TRUE(eventually([&] { return !reads(session.screenshot("closed").text(), kCode); }, 20s))
        << "the window did not close";
    launch_from_search();
    EXPECT_TRUE(shows(session, "again", std::nullopt, {kCode, "Listening on"}, read))
        << "the window did not come back in front:\n"
        << read << agent.stderr_text();
    if (d) {
      EXPECT_TRUE(eventually([&] { return active_window(d) == w; }, 20s))
          << "active: " << session.x()->title(active_window(d));
    }
    EXPECT_TRUE(eventually(top_bar_names_it, 10s)) << read;
  }

  if (kind.tray) {
    auto words = open_tray_menu(session, *icon, {"Quit"});
    keep_screenshot(session.screenshot("shell"));
    auto quit = word(words, "Quit");
    ASSERT_TRUE(quit) << "no \"Quit\" in the menu";
    session.click(quit->center_x(), quit->center_y());
  } else {
    keep_screenshot(session.screenshot("shell"));
    // The header bar's menu: F10 opens it on its first item that can be used; the last is
    // "Quit".
    session.keys({"F10"});
    std::this_thread::sleep_for(500ms);
    session.keys({"Up", "Return"});
  }
  auto status = agent.wait_for_exit(20s);
  ASSERT_TRUE(status) << "Quit did not end the agent\n" << agent.stderr_text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Nothing but the agent's own lines: no GTK warning or critical on a real shell either.
  std::istringstream lines(agent.stderr_text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line.starts_with("quillmar-agent: ")) << line;
  }
}

// The height of the pairing code's digits where the screen (or region) shows them, as OCR
// boxes them; 0 when none are read.
int code_height(const Picture& p, std::optional<Box> region) {
  int height = 0;
  for (const auto& w : p.words(region)) {
    std::string digits;
    for (char c : w.text) {
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    if (!digits.empty() && std::string_view(kCode).find(digits) != std::string_view::npos) {
      height = std::max(height, w.box.height);
    }
  }
  return height;
}

// The page with the desktop's text at 125%: the agent started once at the default size and
// once after text-scaling-factor 1.25 was set in the session's settings, which GTK takes as
// its font resolution and WebKit follows. The code's digits are measurably taller the second
// time (so the scaling took effect), and still every text of the page reads within the window.
using TextScaleTest = ShellTest;

TEST_P(TextScaleTest, ThePageFitsItsWindowWithTextAt125Percent) {
  const ShellKind& kind = GetParam();
  DesktopSession session(kind, home_.path());
  if (session.x()) session.start_xsettings();
  std::string read;
  int heights[2] = {0, 0};
  for (int scaled = 0; scaled < 2; ++scaled) {
    SCOPED_TRACE(scaled ? "text at 125%" : "text at 100%");
    if (scaled) session.set_setting("org.gnome.desktop.interface", "text-scaling-factor", "1.25");
    AgentProcess agent(home_.path(), session.environment());
    agent.start();
    std::optional<Box> page;
    if (session.x()) {
      Window w = agent_window(session, agent);
      ASSERT_NE(w, None) << "no window at start\n" << agent.stderr_text() << session.log();
      page = on_screen(session, w);
    }
    EXPECT_TRUE(shows(session, "page", page, page_texts(), read))
        << "the page does not read whole:\n"
        << read << agent.stderr_text();
    Picture p = session.screenshot("measured");
    heights[scaled] = code_height(p, page);
    if (scaled) keep_screenshot(p, "-125");
    session.keys({"F10"});
    std::this_thread::sleep_for(500ms);
    session.keys({"Up", "Return"});
    auto status = agent.wait_for_exit(20s);
    ASSERT_TRUE(status) << "Quit did not end the agent\n" << agent.stderr_text();
  }
  ASSERT_GT(heights[0], 0) << "the code is not read at 100%";
  // Digits of 32 px come to 40 px: 25% taller, less what OCR's boxes round away.
  EXPECT_GE(heights[1] * 100, heights[0] * 115)
      << "the text did not grow: " << heights[0] << " px, then " << heights[1] << " px";
}

std::string case_name(const ::testing::TestParamInfo<ShellKind>& shell) {
  std::string name = shell.param.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::ValuesIn(kShells), case_name);
// GNOME on Wayland and on X11, where the shell's own settings reach the agent.
INSTANTIATE_TEST_SUITE_P(TextScale, TextScaleTest, ::testing::Values(kShells[2], kShells[0]),
                         case_name);

}  // namespace
}  // namespace quillmar::test_support
