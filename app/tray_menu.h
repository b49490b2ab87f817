// The tray menu: its ids and texts, and the handler of its clicks.
//
// Thread contract: the handler runs on the main thread, one click at a time; it owns
// copies of what it was given and keeps no other state between clicks.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/tasks.h"
#include "base/runtime.h"
#include "server/shared_state.h"
#include "shell/shell.h"

namespace quillmar::app {

namespace menu {
inline constexpr char kPairingCode[] = "pairing-code";
inline constexpr char kAutostart[] = "autostart";
inline constexpr char kCheckUpdates[] = "check-updates";
inline constexpr char kUpdateStatus[] = "update-status";
inline constexpr char kShow[] = "show";
inline constexpr char kQuit[] = "quit";

inline constexpr char kPairingCodePrefix[] = "Pairing code: ";
inline constexpr char kAutostartText[] = "Start with Windows";
inline constexpr char kCheckUpdatesText[] = "Check for updates";
inline constexpr char kUpdateStatusText[] = "Updates: not checked yet";
inline constexpr char kShowText[] = "Show status";
inline constexpr char kQuitText[] = "Quit";
}  // namespace menu

struct TrayMenuHandler {
  std::weak_ptr<shell::Shell> weak_shell;  // the shell keeps the handler
  Runtime* runtime;
  std::filesystem::path data_dir;
  std::shared_ptr<server::SharedState> state;
  std::shared_ptr<shell::CheckMenuItem> autostart_item;
  std::shared_ptr<shell::MenuItem> update_status_item;
  UpdateCheck update_check;
  updates::UpdaterOptions updater;  // what each run is given
  updates::UpdateParts update_parts;

  void operator()(const std::string& id) const;

  // The commands, one per id.
  void toggle_autostart(shell::Shell& shell) const;
  void check_updates(const std::shared_ptr<shell::Shell>& shell) const;
};

}  // namespace quillmar::app
