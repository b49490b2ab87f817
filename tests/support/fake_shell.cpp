#include "support/fake_shell.h"

#include <variant>

namespace quillmar::testing {

std::expected<void, std::string> FakeWindow::record(const std::string& what) {
  log_.push_back(label_ + ":" + what);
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

void FakeApp::spawn(boost::asio::awaitable<void> task) {
  ++spawned;
  log.push_back("spawn");
  runtime_.spawn(std::move(task));
}

std::shared_ptr<shell::Window> FakeApp::window(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<shell::MenuItem>, std::string> FakeApp::menu_item(std::string id,
                                                                               std::string text,
                                                                               bool enabled) {
  if (failing_items.contains(id)) return std::unexpected("cannot create " + id);
  auto item = std::make_shared<FakeItem>(std::move(id), std::move(text), enabled, std::nullopt);
  items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<shell::CheckMenuItem>, std::string> FakeApp::check_menu_item(
    std::string id, std::string text, bool enabled, bool checked) {
  if (failing_items.contains(id)) return std::unexpected("cannot create " + id);
  auto item = std::make_shared<FakeItem>(std::move(id), std::move(text), enabled, checked);
  items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<shell::Menu>, std::string> FakeApp::menu(
    std::vector<shell::MenuEntry> entries) {
  if (fail_menu) return std::unexpected("cannot build the menu");
  auto menu = std::make_shared<FakeMenu>();
  menu->entries = std::move(entries);
  return menu;
}

std::expected<void, std::string> FakeApp::add_tray(shell::TrayConfig tray) {
  if (fail_tray) return std::unexpected("cannot build the tray");
  trays.push_back(std::move(tray));
  return {};
}

void FakeApp::request_exit(std::optional<int> code) {
  shell::RunEvent event(shell::RunEvent::Kind::kExitRequested, code);
  if (on_run_event) on_run_event(shared_from_this(), event);
  exits.push_back({code, event.exit_prevented()});
  if (!event.exit_prevented() && !exit_code) exit_code = code.value_or(0);
}

void FakeApp::restart(const std::filesystem::path& executable) { restarts.push_back(executable); }

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto window = std::make_shared<FakeWindow>(label, log);
  windows[label] = window;
  return window;
}

std::shared_ptr<FakeItem> FakeApp::item(const std::string& id) const {
  for (const auto& item : items) {
    if (item->id() == id) return item;
  }
  return nullptr;
}

void FakeApp::click(const std::string& id) {
  if (auto it = item(id)) it->flip();
  for (const auto& tray : trays) {
    if (tray.on_menu_event) tray.on_menu_event(shared_from_this(), shell::MenuEvent{id});
  }
}

bool FakeApp::close_window(const std::string& label) {
  auto window = windows.at(label);
  shell::WindowEvent event(shell::WindowEvent::Kind::kCloseRequested);
  if (on_window_event) on_window_event(*window, event);
  if (!event.close_prevented()) windows.erase(label);
  return event.close_prevented();
}

namespace {

class FakeApplication : public shell::Application {
 public:
  FakeApplication(FakePlatform& platform, std::shared_ptr<FakeApp> app)
      : platform_(platform), app_(std::move(app)) {}
  int run(shell::RunEventHandler on_event) override {
    ++platform_.runs;
    app_->on_run_event = std::move(on_event);
    if (const auto& setup = platform_.builder->setup_hook()) {
      if (auto done = setup(app_); !done) {
        platform_.setup_error = done.error();
        return 101;
      }
    }
    shell::RunEvent ready(shell::RunEvent::Kind::kReady);
    app_->on_run_event(app_, ready);
    if (platform_.while_running) platform_.while_running(*app_);
    return app_->exit_code.value_or(-1);
  }

 private:
  FakePlatform& platform_;
  std::shared_ptr<FakeApp> app_;
};

}  // namespace

std::expected<shell::Built, std::string> FakePlatform::build(
    shell::Builder b, std::unique_ptr<const shell::Config> c) {
  builder = std::move(b);
  config = std::move(c);
  if (build_error) return std::unexpected(*build_error);
  if (hand_over) return shell::HandedOver{};
  app = std::make_shared<FakeApp>(*config, runtime_);
  app->on_window_event = builder->window_event_handler();
  if (prepare) prepare(*app);
  return std::make_unique<FakeApplication>(*this, app);
}

std::vector<std::string> entry_ids(const shell::Menu& menu) {
  std::vector<std::string> ids;
  for (const auto& entry : dynamic_cast<const FakeMenu&>(menu).entries) {
    if (std::holds_alternative<shell::Separator>(entry)) {
      ids.push_back("-");
    } else {
      auto item = std::dynamic_pointer_cast<FakeItem>(std::get<0>(entry));
      ids.push_back(item ? item->id() : "?");
    }
  }
  return ids;
}

}  // namespace quillmar::testing
