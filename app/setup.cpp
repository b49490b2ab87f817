#include "app/setup.h"

#include <unistd.h>

#include "app/tray_menu.h"
#include "base/diag.h"
#include "pairing/pairing_state.h"
#include "server/agent_state.h"

namespace quillmar::app {

std::expected<void, std::string> setup(const shell::AppPtr& app, const Tasks& tasks) {
  auto data_dir = app->data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto pairing_path = *data_dir / "pairing.json";
  auto state = std::make_shared<const server::AgentState>(
      server::AgentState{pairing::PairingState::load_or_generate(pairing_path), pairing_path});
  const std::string code = state->pairing_state.code();

  app->spawn(tasks.server(state, app->runtime()));
  app->spawn(tasks.sweep());

  auto pairing_item = app->menu_item(menu::kPairingCode, menu::kPairingCodePrefix + code, false);
  if (!pairing_item) return std::unexpected(pairing_item.error());
  bool autostart_on = app->autostart().is_enabled().value_or(false);
  auto autostart_item =
      app->check_menu_item(menu::kAutostart, menu::kAutostartText, true, autostart_on);
  if (!autostart_item) return std::unexpected(autostart_item.error());
  auto check_item = app->menu_item(menu::kCheckUpdates, menu::kCheckUpdatesText, true);
  if (!check_item) return std::unexpected(check_item.error());
  auto status_item = app->menu_item(menu::kUpdateStatus, menu::kUpdateStatusText, false);
  if (!status_item) return std::unexpected(status_item.error());
  auto show_item = app->menu_item(menu::kShow, menu::kShowText, true);
  if (!show_item) return std::unexpected(show_item.error());
  auto quit_item = app->menu_item(menu::kQuit, menu::kQuitText, true);
  if (!quit_item) return std::unexpected(quit_item.error());

  auto tray_menu = app->menu({*pairing_item, shell::Separator{}, *autostart_item, *check_item,
                              *status_item, shell::Separator{}, *show_item, *quit_item});
  if (!tray_menu) return std::unexpected(tray_menu.error());

  app->spawn(tasks.update_check(app->runtime(), app, *data_dir, *status_item));

  if (app->headless()) {
    std::string line = kNoDisplayLine;
    if (::isatty(STDERR_FILENO)) line += " (pairing code " + code + ")";
    diag::line(line);
    return {};
  }
  shell::TrayConfig tray;
  tray.icon = app->config().default_window_icon;
  tray.tooltip = menu::kTooltip;
  tray.menu = *tray_menu;
  tray.menu_on_left_click = true;
  tray.on_menu_event =
      TrayMenuHandler{*data_dir, state, *autostart_item, *status_item, tasks.update_check};
  return app->add_tray(std::move(tray));
}

}  // namespace quillmar::app
