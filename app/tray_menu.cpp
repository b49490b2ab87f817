#include "app/tray_menu.h"

#include "app/status_window.h"
#include "config/built_in.h"

namespace quillmar::app {

void TrayMenuHandler::operator()(const shell::AppPtr& app, const shell::MenuEvent& event) const {
  if (event.id == menu::kAutostart) {
    toggle_autostart(app);
  } else if (event.id == menu::kCheckUpdates) {
    check_updates(app);
  } else if (event.id == menu::kShow) {
    show_status(app);
  } else if (event.id == menu::kQuit) {
    app->request_exit(0);
  }
  // Anything else is a display line or not ours.
}

void TrayMenuHandler::toggle_autostart(const shell::AppPtr& app) const {
  // Decided from the entry itself: the shell has already flipped the mark on the click.
  bool enabled = app->autostart().is_enabled().value_or(false);
  auto changed = enabled ? app->autostart().disable() : app->autostart().enable();
  if (changed) autostart_item->set_checked(!enabled);
}

void TrayMenuHandler::check_updates(const shell::AppPtr& app) const {
  app->spawn(update_check(app->runtime(), app, data_dir, update_status_item));
}

void TrayMenuHandler::show_status(const shell::AppPtr& app) const {
  // Refresh first, so the page is current when the window appears.
  refresh_status_window(app, state->pairing_state);
  auto window = app->window(config::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace quillmar::app
