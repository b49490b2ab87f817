#include "app/tray_menu.h"

#include "app/status_window.h"

namespace quillmar::app {

void TrayMenuHandler::operator()(const std::string& id) const {
  auto shell = weak_shell.lock();
  if (!shell) return;
  if (id == menu::kAutostart) {
    toggle_autostart(*shell);
  } else if (id == menu::kCheckUpdates) {
    check_updates(shell);
  } else if (id == menu::kShow) {
    show_status_window(*shell, *state);
  } else if (id == menu::kQuit) {
    shell->exit(0);
  }
  // Anything else is a display line or not ours.
}

void TrayMenuHandler::toggle_autostart(shell::Shell& shell) const {
  // Decided from the entry itself: the shell has already flipped the mark on the click.
  // The mark then shows the entry as read back, whether the change went through or not.
  bool enabled = shell.autostart().is_enabled().value_or(false);
  auto changed = enabled ? shell.autostart().disable() : shell.autostart().enable();
  bool expected = changed ? !enabled : enabled;
  autostart_item->set_checked(shell.autostart().is_enabled().value_or(expected));
}

void TrayMenuHandler::check_updates(const std::shared_ptr<shell::Shell>& shell) const {
  // Asked for by the user: a version rolled back lately is tried again at once.
  updates::UpdaterOptions options = updater;
  options.retry_rolled_back = true;
  runtime->spawn(
      update_check(*runtime, shell, data_dir, update_status_item, options, update_parts));
}

}  // namespace quillmar::app
