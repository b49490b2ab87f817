#include "app/setup.h"

#include <unistd.h>

#include "app/status_window.h"
#include "app/tray_menu.h"
#include "base/diag.h"
#include "pairing/pairing_file.h"
#include "pairing/proof_key.h"
#include "updates/check.h"
#include "updates/update_log.h"

namespace quillmar::app {

std::expected<std::shared_ptr<server::SharedState>, std::string> setup(
    const std::shared_ptr<shell::Shell>& shell, Runtime& runtime, const Tasks& tasks,
    const config::AgentConfig& config, const ProcessObjects& process) {
  auto data_dir = shell->data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const pairing::PairingFile pairing_file(*data_dir / "pairing.json");
  updates::remove_update_log_leftovers(*data_dir);
  auto state = std::make_shared<server::SharedState>(server::SharedState{
      .pairing_state = pairing_file.load_or_generate(),
      .pairing_file = pairing_file,
      .jobs = print::JobLog(*data_dir / kJobFile),
      .config = server::ServerConfig{config.version, config.allowed_origins},
      .printing = process.printing,
      .message_budget = process.message_budget,
      .proof_key = std::make_shared<pairing::ProofKeyStore>(*data_dir / kProofKeyFile),
      // The scheduler's notifications also tell the print service to look its printers up
      // afresh.
      .events = server::EventHub::make(runtime.executor(),
                                       [printing = process.printing] {
                                         if (printing) printing->printers_changed();
                                       }),
  });
  const std::string code = state->pairing_state.code();

  tasks.discovery();
  const std::shared_ptr<updates::Handover> handover = process.updates.handover;
  runtime.spawn(tasks.server(state, runtime, [handover] { handover->listening(); }));
  runtime.spawn(tasks.sweep(runtime));

  auto pairing_item = shell->menu_item(menu::kPairingCode, menu::kPairingCodePrefix + code, false);
  if (!pairing_item) return std::unexpected(pairing_item.error());
  // A code no page can use is not shown: when the server cannot listen (already, or
  // later), the line says so instead, and a window shown at start is refreshed.
  const bool tray_host = !shell->headless() && shell->tray_host();
  const bool listening = state->listener.on_failure(
      [item = *pairing_item, weak = std::weak_ptr(shell), shared = state.get(), tray_host,
       handover](std::error_code error) {
        // Another program on the port: the update that started this process is up all
        // the same, and the tray says what holds it back.
        if (error == std::errc::address_in_use) handover->port_taken();
        item->set_text(not_reachable_text(error));
        if (auto running = weak.lock(); running && !running->headless() && !tray_host) {
          refresh_status_window(*running, *shared);
        }
      });
  if (!listening) {
    const std::error_code error = *state->listener.failure();
    if (error == std::errc::address_in_use) handover->port_taken();
    (*pairing_item)->set_text(not_reachable_text(error));
  }
  bool autostart_on = shell->autostart().is_enabled().value_or(false);
  auto autostart_item =
      shell->check_menu_item(menu::kAutostart, menu::kAutostartText, true, autostart_on);
  if (!autostart_item) return std::unexpected(autostart_item.error());
  auto check_item = shell->menu_item(menu::kCheckUpdates, menu::kCheckUpdatesText, true);
  if (!check_item) return std::unexpected(check_item.error());
  // After a rollback the tray says so until the first run ends.
  const std::string& rolled_back = handover->rolled_back();
  const updates::UpdaterOptions& updater = config.updater;
  auto status_item =
      shell->menu_item(menu::kUpdateStatus,
                       rolled_back.empty() ? menu::kUpdateStatusText
                                           : updates::kStatusRolledBackPrefix + rolled_back,
                       false);
  if (!status_item) return std::unexpected(status_item.error());
  auto show_item = shell->menu_item(menu::kShow, menu::kShowText, true);
  if (!show_item) return std::unexpected(show_item.error());
  auto quit_item = shell->menu_item(menu::kQuit, menu::kQuitText, true);
  if (!quit_item) return std::unexpected(quit_item.error());

  auto tray_menu = shell->menu({*pairing_item, shell::Separator{}, *autostart_item, *check_item,
                                *status_item, shell::Separator{}, *show_item, *quit_item});
  if (!tray_menu) return std::unexpected(tray_menu.error());

  runtime.spawn(
      tasks.update_check(runtime, shell, *data_dir, *status_item, updater, process.updates));

  if (shell->headless()) {
    // A display named but the desktop shell not loaded is not "no display": the line
    // says why, so that a user with a display but no tray learns what is missing.
    const std::string why = shell->desktop_failure();
    std::string line = why.empty() ? std::string(kNoDisplayLine) : kNoDesktopShellLine + why;
    if (!::isatty(STDERR_FILENO)) {
      diag::line(line);
      return state;
    }
    // Someone watches: the code is shown once the port listens, and not when it cannot
    // (another user's agent holds it, say), since no page could use it then.
    state->listener.when_known([line, code](std::optional<std::error_code> failure) {
      diag::line(failure ? line : line + " (pairing code " + code + ")");
    });
    return state;
  }
  // Without a tray host the window is the agent's face: it carries the menu and shows
  // at once. A host that comes later shows the tray; the window keeps its menu.
  shell::Tray tray;
  tray.menu = *tray_menu;
  tray.on_click =
      TrayMenuHandler{shell,        &runtime,           *data_dir, state,          *autostart_item,
                      *status_item, tasks.update_check, updater,   process.updates};
  tray.also_in_window = !tray_host;
  if (auto added = shell->add_tray(std::move(tray)); !added) {
    return std::unexpected(added.error());
  }
  if (!tray_host) {
    // A tray host that comes later does not take the window's way back away.
    if (auto window = shell->window()) (void)window->eval(hint_script(kHintWithoutTray));
    show_status_window(*shell, *state);
  }
  return state;
}

}  // namespace quillmar::app
