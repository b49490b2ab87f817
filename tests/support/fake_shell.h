// An in-memory shell for tests: records what the agent asks of it and lets a test click
// menu items, close windows and request exits. Single-threaded: everything the real
// shell would post to its main thread happens at once, on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmar::testing {

// Every window and app call in one ordered log ("main:show", "main:eval:<script>", ...).
using CallLog = std::vector<std::string>;

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, CallLog& log) : label_(std::move(label)), log_(log) {}
  std::string label() const override { return label_; }
  std::expected<void, std::string> show() override { return record("show"); }
  std::expected<void, std::string> hide() override { return record("hide"); }
  std::expected<void, std::string> set_focus() override { return record("focus"); }
  std::expected<void, std::string> eval(std::string script) override {
    return record("eval:" + script);
  }
  // Operations ("show", "hide", "focus", "eval") that fail from now on (after logging).
  std::set<std::string> failing;

 private:
  std::expected<void, std::string> record(const std::string& what);
  std::string label_;
  CallLog& log_;
};

class FakeItem : public shell::CheckMenuItem {
 public:
  FakeItem(std::string id, std::string text, bool enabled, std::optional<bool> checked)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled), checked_(checked) {}
  void set_text(std::string text) override;
  void set_checked(bool checked) override;

  const std::string& id() const { return id_; }
  bool enabled() const { return enabled_; }
  bool is_check() const { return checked_.has_value(); }
  std::string text() const;
  std::optional<bool> checked() const;
  int set_checked_calls() const;
  // What the real shell does on a click, before the handler runs: flip the mark.
  void flip();

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::string text_;             // guarded by mutex_
  const bool enabled_;
  std::optional<bool> checked_;  // guarded by mutex_; none for a plain item
  int set_checked_calls_ = 0;    // guarded by mutex_
};

class FakeMenu : public shell::Menu {
 public:
  std::vector<shell::MenuEntry> entries;
};

class FakeAutostart : public shell::Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  bool enabled = false;
  std::optional<std::string> read_error;    // is_enabled fails with it
  std::optional<std::string> change_error;  // enable and disable fail with it
  std::vector<std::string> calls;           // "is_enabled", "enable", "disable"
};

struct ExitRequest {
  std::optional<int> code;
  bool prevented;
};

class FakeApp : public shell::AppHandle, public std::enable_shared_from_this<FakeApp> {
 public:
  FakeApp(const shell::Config& config, Runtime& runtime) : config_(config), runtime_(runtime) {}

  // AppHandle
  const shell::Config& config() const override { return config_; }
  std::expected<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
  Runtime& runtime() override { return runtime_; }
  void spawn(boost::asio::awaitable<void> task) override;
  bool headless() const override { return headless_; }
  std::shared_ptr<shell::Window> window(std::string_view label) override;
  std::expected<std::shared_ptr<shell::MenuItem>, std::string> menu_item(std::string id,
                                                                        std::string text,
                                                                        bool enabled) override;
  std::expected<std::shared_ptr<shell::CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) override;
  std::expected<std::shared_ptr<shell::Menu>, std::string> menu(
      std::vector<shell::MenuEntry> entries) override;
  std::expected<void, std::string> add_tray(shell::TrayConfig tray) override;
  shell::Autostart& autostart() override { return autostart_; }
  void request_exit(std::optional<int> code) override;
  void restart(const std::filesystem::path& executable) override;

  // Set up by the test.
  std::expected<std::filesystem::path, std::string> data_dir_;
  bool headless_ = false;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  FakeAutostart autostart_;
  std::set<std::string> failing_items;  // ids whose creation fails
  bool fail_menu = false;
  bool fail_tray = false;
  shell::RunEventHandler on_run_event;   // installed by FakeApplication::run
  shell::WindowEventHandler on_window_event;

  // Recorded.
  CallLog log;
  int spawned = 0;
  std::vector<std::shared_ptr<FakeItem>> items;  // in creation order
  std::vector<shell::TrayConfig> trays;
  std::vector<ExitRequest> exits;
  std::optional<int> exit_code;  // of the first exit request that went through
  std::vector<std::filesystem::path> restarts;

  // Helpers for tests.
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  std::shared_ptr<FakeItem> item(const std::string& id) const;
  // Clicks a tray-menu item: flips a check item's mark, then calls the tray's handler.
  void click(const std::string& id);
  // The user asks the window to close; returns whether the close was prevented.
  bool close_window(const std::string& label);

 private:
  const shell::Config& config_;
  Runtime& runtime_;
};

// The platform: build() records the builder and the configuration and builds a
// FakeApplication whose run() calls the setup hook, delivers kReady, then lets the test
// act through while_running before it returns.
class FakePlatform : public shell::Platform {
 public:
  explicit FakePlatform(Runtime& runtime) : runtime_(runtime) {}
  std::expected<shell::Built, std::string> build(shell::Builder builder,
                                                 std::unique_ptr<const shell::Config> config) override;

  // Set up by the test.
  std::optional<std::string> build_error;
  bool hand_over = false;
  std::function<void(FakeApp&)> prepare;        // after the app exists, before run
  std::function<void(FakeApp&)> while_running;  // after setup and kReady

  // Recorded.
  std::optional<shell::Builder> builder;
  std::unique_ptr<const shell::Config> config;
  std::shared_ptr<FakeApp> app;
  std::optional<std::string> setup_error;
  int runs = 0;

 private:
  Runtime& runtime_;
};

// The real agent's menu ids, as a test sees a menu: "-" for a separator.
std::vector<std::string> entry_ids(const shell::Menu& menu);

}  // namespace quillmar::testing
