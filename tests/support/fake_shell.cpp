/*
 * Stands in for the desktop so that a test can steer the agent and read back what it did.
 * FakePlatform::start() makes a FakeShell, whose factory calls keep a shared pointer to each item
 * they hand out, so the agent changes the same object the test reads. Flags and error strings set
 * beforehand choose what fails. There is no event loop: run() calls the test's hook once and
 * derives its result from the exits and restarts recorded so far.
 */
#include "support/fake_shell.h"

#include <variant>

namespace quillmar::test_support {

// Failures are keyed by the part before the first colon, so "eval:x()" fails when `failing` holds
// "eval"; without a colon the whole string is the key. Logging comes first, so failed calls show
// up too.
std::expected<void, std::string> FakeWindow::record(const std::string& what) {
  log_.push_back("main:" + what);
  std::string op = what.substr(0, what.find(':'));
  if (failing.contains(op)) return std::unexpected(op + " failed");
  return {};
}

void FakeItem::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void FakeItem::set_checked(bool checked) {
  std::lock_guard lock(mutex_);
  // Counted even for a plain item, whose mark stays absent.
  ++set_checked_calls_;
  if (checked_) checked_ = checked;
}

std::string FakeItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<bool> FakeItem::checked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

int FakeItem::set_checked_calls() const {
  std::lock_guard lock(mutex_);
  return set_checked_calls_;
}

void FakeItem::flip() {
  std::lock_guard lock(mutex_);
  if (checked_) checked_ = !*checked_;
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  calls.push_back("is_enabled");
  if (read_error) return std::unexpected(*read_error);
  return enabled;
}

std::expected<void, std::string> FakeAutostart::enable() {
  calls.push_back("enable");
  if (change_error) return std::unexpected(*change_error);
  enabled = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  calls.push_back("disable");
  if (change_error) return std::unexpected(*change_error);
  enabled = false;
  return {};
}

std::expected<std::shared_ptr<shell::MenuItem>, std::string> FakeShell::menu_item(std::string id,
                                                                                  std::string text,
                                                                                  bool enabled) {
  if (failing_items.contains(id)) return std::unexpected("cannot create " + id);
  // The missing mark (nullopt) is what makes this a plain item; is_check() goes by it.
  auto item = std::make_shared<FakeItem>(std::move(id), std::move(text), enabled, std::nullopt);
  items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<shell::CheckMenuItem>, std::string> FakeShell::check_menu_item(
    std::string id, std::string text, bool enabled, bool checked) {
  if (failing_items.contains(id)) return std::unexpected("cannot create " + id);
  auto item = std::make_shared<FakeItem>(std::move(id), std::move(text), enabled, checked);
  items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<shell::Menu>, std::string> FakeShell::menu(
    std::vector<shell::MenuEntry> entries) {
  if (fail_menu) return std::unexpected("cannot build the menu");
  auto menu = std::make_shared<FakeMenu>();
  menu->entries = std::move(entries);
  return menu;
}

std::expected<void, std::string> FakeShell::add_tray(shell::Tray tray) {
  if (fail_tray) return std::unexpected("cannot build the tray");
  trays.push_back(std::move(tray));
  return {};
}

void FakeShell::serve_second_launches(Runtime& runtime, std::function<void()> on_launch) {
  launch_runtime = &runtime;
  on_second_launch = std::move(on_launch);
}

// The first request wins, and a restart beats any exit: with exits {0, 3} and no restart the code
// is 0. With neither it is -1.
shell::Ending FakeShell::run() {
  ++runs;
  if (while_running) while_running(*this);
  if (!restarts.empty()) return {0, restarts.front()};
  return {exits.empty() ? -1 : exits.front(), std::nullopt};
}

void FakeShell::exit(int code) { exits.push_back(code); }

void FakeShell::restart(shell::ExecPlan plan) { restarts.push_back(std::move(plan)); }

// The window writes to this shell's log by reference, so it must not be used once the shell is
// gone.
std::shared_ptr<FakeWindow> FakeShell::add_window() {
  window_ = std::make_shared<FakeWindow>(log);
  return window_;
}

std::shared_ptr<FakeItem> FakeShell::item(const std::string& id) const {
  for (const auto& item : items) {
    if (item->id() == id) return item;
  }
  return nullptr;
}

// An id that no item has still reaches the handlers. Among duplicate ids, the first item created
// is flipped.
void FakeShell::click(const std::string& id) {
  if (auto it = item(id)) it->flip();
  for (const auto& tray : trays) {
    if (tray.on_click) tray.on_click(id);
  }
}

// The configuration is kept even when the start fails. start_error outranks hand_over, and neither
// makes a new shell.
std::expected<shell::Started, std::string> FakePlatform::start(shell::Config c) {
  config = std::move(c);
  if (start_error) return std::unexpected(*start_error);
  if (hand_over) return shell::HandedOver{};
  shell = std::make_shared<FakeShell>();
  if (prepare) prepare(*shell);
  return shell;
}

std::vector<std::string> entry_ids(const shell::Menu& menu) {
  std::vector<std::string> ids;
  for (const auto& entry : dynamic_cast<const FakeMenu&>(menu).entries) {
    if (std::holds_alternative<shell::Separator>(entry)) {
      ids.push_back("-");
    } else {
      // The cast gives null for an item of another class, shown as "?".
      auto item = std::dynamic_pointer_cast<FakeItem>(std::get<0>(entry));
      ids.push_back(item ? item->id() : "?");
    }
  }
  return ids;
}

}  // namespace quillmar::test_support
