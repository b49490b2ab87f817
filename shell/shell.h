// The desktop shell as the rest of the agent sees it. Holds no GTK type; the GTK shell
// and the headless stand-ins (shell/headless_shell.h, shell/recording_menu_item.h)
// implement it.
//
// Ownership: objects of these interfaces are held through std::shared_ptr; a background
// task keeps its own copy for as long as it runs.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "shell/config.h"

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

// The running application.
// Thread contract: restart may be called from any thread.
class App {
 public:
  virtual ~App() = default;

  // Ends the event loop, runs the exit sequence and replaces the process with
  // `executable` (given because the file behind /proc/self/exe may just have been
  // replaced). In a real shell the process is gone soon after; the call may return
  // to its caller before that happens, and the caller then simply ends.
  virtual void restart(const std::filesystem::path& executable) = 0;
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

// A window of the configuration, found by its label.
// Thread contract: every operation may be called from any thread; the shell carries it
// out on its main thread, in call order. A failure is what can be known at the call
// (the window is gone, the shell is ending); callers that do not care drop it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual std::expected<void, std::string> set_focus() = 0;
  // Runs script in the window's page without waiting for it to run or for a result.
  // A script given before the page has loaded runs once it has.
  virtual std::expected<void, std::string> eval(std::string script) = 0;
};

// The per-user start-at-login entry.
// Thread contract: main thread; each call reads or writes a small file and returns.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

class AppHandle;
using AppPtr = std::shared_ptr<AppHandle>;

struct MenuEvent {
  std::string id;  // the clicked item's id
};
using MenuEventHandler = std::function<void(const AppPtr& app, const MenuEvent& event)>;

struct TrayConfig {
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  MenuEventHandler on_menu_event;  // called on the main thread, one click at a time
};

// The running application as the agent's hooks and tasks see it.
// Thread contract: config, data_dir, runtime, spawn, window, request_exit and restart
// may be called from any thread; menu, tray and autostart operations from the main
// thread only (the hooks run there).
class AppHandle : public App {
 public:
  virtual const Config& config() const = 0;
  // $XDG_DATA_HOME/<identifier>; not created here.
  virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;

  // The shared asynchronous runtime, and a detached task on it (started, never awaited).
  virtual Runtime& runtime() = 0;
  virtual void spawn(boost::asio::awaitable<void> task) = 0;

  // Without a display the shell has no windows and shows no tray; the rest works.
  virtual bool headless() const = 0;
  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  virtual std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string id,
                                                                          std::string text,
                                                                          bool enabled) = 0;
  virtual std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) = 0;
  virtual std::expected<std::shared_ptr<Menu>, std::string> menu(
      std::vector<MenuEntry> entries) = 0;
  // Builds the tray icon; the shell keeps it (and its handler) for the life of the process.
  virtual std::expected<void, std::string> add_tray(TrayConfig tray) = 0;

  // The start-at-login plug-in.
  virtual Autostart& autostart() = 0;

  // Asks the event loop to end, with an exit code or without one. The run-event handler
  // sees the request first and may prevent it; a request that goes through ends the
  // process with the code (0 when none was given).
  virtual void request_exit(std::optional<int> code) = 0;
};

// What a window reports to the window-event handler.
class WindowEvent {
 public:
  enum class Kind { kCloseRequested, kFocused, kUnfocused };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // From inside the handler of a close request: the window is not closed.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

// What the event loop reports to the run-event handler.
class RunEvent {
 public:
  enum class Kind { kReady, kExitRequested, kExit };
  explicit RunEvent(Kind kind, std::optional<int> exit_code = std::nullopt)
      : kind_(kind), exit_code_(exit_code) {}
  Kind kind() const { return kind_; }
  std::optional<int> exit_code() const { return exit_code_; }  // of an exit request
  // From inside the handler of an exit request: the loop keeps running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  Kind kind_;
  std::optional<int> exit_code_;
  bool exit_prevented_ = false;
};

// Hooks. All run on the main thread except the second-launch handler, which runs on a
// worker thread of the runtime (it should only ask windows to change).
using SetupHook = std::function<std::expected<void, std::string>(const AppPtr& app)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppPtr& app, RunEvent& event)>;
using SecondLaunchHandler = std::function<void(const AppPtr& app, std::vector<std::string> args,
                                               std::string cwd)>;

// Plug-ins, initialised in registration order when the application is built.
// Single instance: a later launch hands its arguments and working directory to the
// running process (which calls the handler) and ends with status 0.
struct SingleInstancePlugin {
  SecondLaunchHandler on_second_launch;
};
// Start at login: a per-user XDG autostart entry named after the product, running the
// canonical path of this executable with `args`.
struct AutostartPlugin {
  std::vector<std::string> args;
};
// The self-updater; its feed and key come from the configuration's updater settings.
struct UpdaterPlugin {};
using Plugin = std::variant<SingleInstancePlugin, AutostartPlugin, UpdaterPlugin>;

// What to build: plug-ins and hooks. A plain value.
class Builder {
 public:
  template <typename P>
  Builder& plugin(P plugin) {
    plugins_.emplace_back(std::in_place_type<P>, std::move(plugin));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    on_window_event_ = std::move(handler);
    return *this;
  }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const SetupHook& setup_hook() const { return setup_; }
  const WindowEventHandler& window_event_handler() const { return on_window_event_; }

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
};

// A built application, ready to run on the main thread.
class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop: calls the setup hook once when the loop is ready (a setup
  // error ends start-up with "Failed to setup app: <error>"), then delivers events.
  // Returns the exit code; a real shell ends the process instead of returning.
  virtual int run(RunEventHandler on_event) = 0;
};

// This launch was handed over to the running instance; the process should end with 0.
struct HandedOver {};
using Built = std::variant<std::unique_ptr<Application>, HandedOver>;

// Builds applications: the GTK desktop (shell/gtk), the headless shell, or a test fake.
// Thread contract: main thread, once per process.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::expected<Built, std::string> build(Builder builder,
                                                  std::unique_ptr<const Config> config) = 0;
};

}  // namespace quillmar::shell
