// The desktop shell as the agent sees it: a tray with a menu, one status window, start at
// login, exit and restart, the data folder. Holds no GTK type; the GTK shell (shell/gtk/)
// and the headless shell (shell/headless_shell.h) implement it, and tests use an
// in-memory fake (tests/support/fake_shell.h).
//
// Ownership: shells, windows, menus and items are held through std::shared_ptr; whoever
// needs one later (a menu handler, an update run) keeps its own copy.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "shell/config.h"
#include "shell/process.h"

namespace quillmar::shell {

// One item of the tray menu, such as "update-status".
// Thread contract: set_text may be called from any thread; the shell carries the change
// over to its main thread. It never blocks on the main thread and never fails; a
// refused change is dropped.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void set_text(std::string text) = 0;
};

// A menu item with a check mark. The shell flips the mark by itself when the user
// clicks the item, before the menu handler runs.
// Thread contract: as MenuItem; set_checked never makes the item report a click.
class CheckMenuItem : public MenuItem {
 public:
  virtual void set_checked(bool checked) = 0;
};

// A built menu, handed to the tray. Opaque: only the shell that made it can use it.
class Menu {
 public:
  virtual ~Menu() = default;
};

struct Separator {};
// Items are those this shell created; a null item is refused when the menu is built.
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, Separator>;

// The status window: made hidden at start, of the configured fixed size, showing the
// built-in page and nothing else. Closing it only hides it.
// Thread contract: every operation may be called from any thread; the shell carries it
// out on its main thread, in call order. A failure is what can be known at the call
// (the shell is ending); callers that do not care drop it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  // Raises the window and gives it the keyboard focus, as far as the desktop allows.
  virtual std::expected<void, std::string> set_focus() = 0;
  // Runs script in the window's page without waiting for it to run or for a result.
  // A script given before the page has loaded runs once it has.
  virtual std::expected<void, std::string> eval(std::string script) = 0;
};

// The per-user start-at-login entry.
// Thread contract: the agent calls it on the main thread only (setup and the tray's
// handler), so calls never overlap; each reads or writes a small file and returns. (The
// XDG entry of autostart.h itself allows any thread, one call at a time.)
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// Ends the agent and starts another executable in its place: what an update run needs.
// Thread contract: any thread.
class Restarter {
 public:
  virtual ~Restarter() = default;
  // Ends the main loop and has the agent carry out `plan` (shell/process.h) once the tray
  // and the window are down. The call returns at once; the process is replaced soon after.
  virtual void restart(ExecPlan plan) = 0;
};

// Called on the main thread with the clicked item's id, one click at a time.
using MenuHandler = std::function<void(const std::string& id)>;

// The tray's title and tooltip are the product name, its image the configured icon.
struct Tray {
  std::shared_ptr<Menu> menu;
  MenuHandler on_click;
  // The window gets a header bar whose menu button holds the same items (for a desktop
  // where no tray shows the icon). The tray is made all the same, for a host that comes.
  bool also_in_window = false;
};

// How the main loop ended.
struct Ending {
  int code = 0;
  std::optional<ExecPlan> restart;  // set by restart()
};

// The running shell.
// Thread contract: data_dir, window, exit and restart may be called from any thread;
// the rest from the main thread only (the agent's setup and menu handler run there).
class Shell : public Restarter {
 public:
  // $XDG_DATA_HOME/<identifier>; not created here.
  virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;

  // Without a display there is no window and no tray; the rest works.
  virtual bool headless() const = 0;
  // Headless although a display is named: why the desktop shell did not load (a library
  // missing, say); empty otherwise.
  virtual std::string desktop_failure() const { return {}; }
  // Whether a tray host can show the icon now: a StatusNotifierItem host on the session
  // bus, or on X11 an XEmbed tray. False when headless.
  virtual bool tray_host() const = 0;
  // The status window; null when headless.
  virtual std::shared_ptr<Window> window() = 0;

  virtual std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id,
                                                                          std::string text,
                                                                          bool enabled) = 0;
  virtual std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) = 0;
  virtual std::expected<std::shared_ptr<Menu>, std::string> menu(
      std::vector<MenuEntry> entries) = 0;
  // Builds the tray icon (with the configured icon); the shell keeps it and its handler
  // for the life of the process. Headless: nothing is shown.
  virtual std::expected<void, std::string> add_tray(Tray tray) = 0;

  virtual Autostart& autostart() = 0;

  // Hands later launches of the agent to on_launch, on a worker thread of runtime.
  virtual void serve_second_launches(Runtime& runtime, std::function<void()> on_launch) = 0;

  // Runs the main loop on the main thread until exit or restart is asked for, or SIGINT
  // or SIGTERM arrives (which end with 0). Once only.
  virtual Ending run() = 0;
  // Ends the main loop; the agent exits with code.
  virtual void exit(int code) = 0;
  // Takes the window and the tray down before the process ends or is replaced. Main
  // thread, after run() or instead of it.
  virtual void close() = 0;
};

// This launch was handed over to the running instance; the process should end with 0.
struct HandedOver {};
using Started = std::variant<std::shared_ptr<Shell>, HandedOver>;

// Starts the shell of this process: the GTK desktop (shell/gtk), the headless shell, or
// a test fake. Becomes the single running instance first: when another instance runs,
// this launch is handed over to it and nothing else happens.
// Thread contract: main thread, once per process.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::expected<Started, std::string> start(Config config) = 0;
};

}  // namespace quillmar::shell
