// A private desktop for end-to-end tests: an Xvfb server, what X says about the agent's
// windows, keys typed on it, screenshots, the agent's tray menu as the session bus exports
// it, and the two kinds of tray host (a StatusNotifierWatcher, an XEmbed tray).
//
// The test binary runs inside its own D-Bus session (main.cpp re-executes it under
// dbus-run-session); each test starts its own Xvfb. Everything here is for one thread.
#pragma once

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::test_support {

// Polls check every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

class Xvfb {
 public:
  Xvfb();  // starts the server and connects to it; throws when it cannot
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display_name() const { return name_; }
  Display* display() const { return display_; }
  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

  // Normal top-level windows of process pid titled title (not GTK's leader window or a
  // tray icon's).
  std::vector<Window> windows_of(pid_t pid, const std::string& title) const;
  bool viewable(Window window) const;
  bool exists(Window window) const;
  // The first value of a CARDINAL property of window, such as "_NET_WM_USER_TIME".
  std::optional<long> cardinal_property(Window window, const std::string& name) const;
  // _NET_WM_NAME, or "" where the window has none.
  std::string title(Window window) const;
  // WM_CLASS: the instance name and the class.
  std::pair<std::string, std::string> class_hint(Window window) const;
  // Whether the keyboard focus is on window or inside it.
  bool focused(Window window) const;
  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry(Window window) const;
  // Asks the window to close as a window manager's close button does.
  void request_close(Window window) const;
  // Clicks mouse button at (x, y) of the screen.
  void click(int x, int y, unsigned button) const;
  // Presses and releases each key (a keysym name such as "F10") as the keyboard would.
  void type(const std::vector<std::string>& keys) const;
  // Whether an XEmbed tray owns the system-tray selection of the default screen.
  bool xembed_tray() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

// A headless Weston (no rendering to a screen, pixman in memory, no input devices) with
// its debug extension, so that tests can read its scene graph and take screenshots.
class Weston {
 public:
  Weston();  // starts the compositor and waits for its socket; throws when it cannot
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // The socket's absolute path, for WAYLAND_DISPLAY.
  std::string display_name() const { return (dir_ / "wayland-quillmar").string(); }
  struct Rect {
    int x0, y0, x1, y1;
  };
  // The mapped top-level window of process pid titled title, as the scene graph shows it:
  // where it lies, and where it is opaque (its content, without shadows).
  struct View {
    Rect position;
    Rect opaque;
  };
  std::optional<View> toplevel(pid_t pid, const std::string& title) const;
  // The scene graph as weston-debug prints it.
  std::string scene_graph() const;
  // A screenshot through weston-screenshooter, as an RGB file saved under save_as.rgb.
  std::string screenshot(const std::string& save_as) const;

 private:
  std::string run_client(const std::string& command) const;
  pid_t pid_ = -1;
  std::filesystem::path dir_;  // its XDG_RUNTIME_DIR, private
};

// The whole screen as RGB, taken with ImageMagick's import (X) or from Weston.
class Screenshot {
 public:
  Screenshot(const Xvfb& x, const std::string& save_as);
  Screenshot(const Weston& weston, const std::string& save_as);
  struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
  };
  Rgb at(int x, int y) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::string rgb_;
};

// One item of an exported menu (com.canonical.dbusmenu).
struct TrayItem {
  std::int32_t id = 0;
  std::string type;  // "separator" or "" for a plain item
  std::string label;
  bool enabled = true;
  std::string toggle_type;  // "checkmark" for a check item
  std::int32_t toggle_state = -1;
};

// The agent's status-notifier item and its menu, found on the session bus by the
// agent's process id.
class Tray {
 public:
  Tray();
  ~Tray();
  // Waits for the item of process pid to appear; false when it does not.
  bool find(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> property(const std::string& name) const;  // of the item, as text
  std::vector<TrayItem> layout() const;
  std::optional<TrayItem> item(const std::string& label) const;
  // A click on the item with this label, as a tray host sends it; true once the agent
  // has handled it.
  bool click(const std::string& label) const;
  // A click that ends the agent ("Quit"): the agent may exit before it answers, so only
  // the sending is checked, as a tray host does; the caller waits for the exit.
  bool click_without_answer(const std::string& label) const;
  const std::string& item_path() const { return item_path_; }

 private:
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  std::string item_path_;
  std::string menu_path_;
};

// A StatusNotifierWatcher with a host registered, as a desktop with a tray runs it:
// owns org.kde.StatusNotifierWatcher on the session bus and answers from a thread of its
// own. Gone (name released) when destroyed.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher();  // throws when the name cannot be taken
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;
  // The items registered so far (the service names they sent).
  std::vector<std::string> items() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An XEmbed system tray (trayer) on the X server; gone when destroyed.
class XEmbedTray {
 public:
  explicit XEmbedTray(const Xvfb& x);  // waits for the tray to own its selection
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

 private:
  pid_t pid_ = -1;
};

// Processes whose parent is pid and whose executable lies under WebKit's folder.
std::vector<pid_t> web_processes_of(pid_t pid);

// Whether process pid has a file whose path contains needle mapped into its memory.
bool maps_file(pid_t pid, const std::string& needle);

}  // namespace quillmar::test_support
