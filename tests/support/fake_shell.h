// An in-memory shell for tests: records what the agent asks of it and lets a test click
// menu items, launch the agent again and ask it to exit. Single-threaded: everything the
// real shell would post to its main thread happens at once, on the calling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmar::test_support {

// Every window call in one ordered log ("main:show", "main:eval:<script>", ...).
using CallLog = std::vector<std::string>;

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(CallLog& log) : log_(log) {}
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
  std::string text_;  // guarded by mutex_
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

class FakeShell : public shell::Shell, public std::enable_shared_from_this<FakeShell> {
 public:
  // Shell
  std::expected<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
  bool headless() const override { return headless_; }
  std::string desktop_failure() const override { return desktop_failure_; }
  bool tray_host() const override { return tray_host_; }
  std::shared_ptr<shell::Window> window() override { return window_; }
  std::expected<std::shared_ptr<shell::MenuItem>, std::string> menu_item(std::string id,
                                                                         std::string text,
                                                                         bool enabled) override;
  std::expected<std::shared_ptr<shell::CheckMenuItem>, std::string> check_menu_item(
      std::string id, std::string text, bool enabled, bool checked) override;
  std::expected<std::shared_ptr<shell::Menu>, std::string> menu(
      std::vector<shell::MenuEntry> entries) override;
  std::expected<void, std::string> add_tray(shell::Tray tray) override;
  shell::Autostart& autostart() override { return autostart_; }
  void serve_second_launches(Runtime& runtime, std::function<void()> on_launch) override;
  shell::Ending run() override;
  void exit(int code) override;
  void restart(shell::ExecPlan plan) override;
  void close() override { ++closes; }

  // Set up by the test.
  std::expected<std::filesystem::path, std::string> data_dir_;
  bool headless_ = false;
  std::string desktop_failure_;
  bool tray_host_ = true;
  std::shared_ptr<FakeWindow> window_;  // none until add_window
  FakeAutostart autostart_;
  std::set<std::string> failing_items;  // ids whose creation fails
  bool fail_menu = false;
  bool fail_tray = false;
  std::function<void(FakeShell&)> while_running;  // what run() does before it returns

  // Recorded.
  CallLog log;
  std::vector<std::shared_ptr<FakeItem>> items;  // in creation order
  std::vector<shell::Tray> trays;
  std::vector<int> exits;  // every exit code asked for
  std::vector<shell::ExecPlan> restarts;
  std::function<void()> on_second_launch;  // set by serve_second_launches
  Runtime* launch_runtime = nullptr;       // and the runtime it was given
  int runs = 0;
  int closes = 0;

  // Helpers for tests.
  std::shared_ptr<FakeWindow> add_window();
  std::shared_ptr<FakeItem> item(const std::string& id) const;
  // Clicks a menu item: flips a check item's mark, then calls the tray's handler.
  void click(const std::string& id);
};

// The platform: start() records the configuration and starts a FakeShell, which the test
// prepares before the agent uses it.
class FakePlatform : public shell::Platform {
 public:
  std::expected<shell::Started, std::string> start(shell::Config config) override;

  // Set up by the test.
  std::optional<std::string> start_error;
  bool hand_over = false;
  std::function<void(FakeShell&)> prepare;  // after the shell exists, before the agent sees it

  // Recorded.
  std::optional<shell::Config> config;
  std::shared_ptr<FakeShell> shell;
};

// The real agent's menu ids, as a test sees a menu: "-" for a separator.
std::vector<std::string> entry_ids(const shell::Menu& menu);

}  // namespace quillmar::test_support
