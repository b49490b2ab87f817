// One update run: check the feed, and when a newer version is offered, download, verify
// and unpack it, then restart into it. Its outcome is one update-log line followed by
// one text of the "update-status" tray item:
//
//   updater unavailable or check failed  "Updates: check failed"
//   nothing newer                        "Updates: up to date"
//   download, signature or install fail  "Updates: install failed"
//   installed                            "Updates: installed — restarting", then restart
//   a version rolled back lately         "Updates: rolled back v{version}"
//
// The restart after an install is watched by the running version (updates/handover.h);
// the bundle link moves to the new version only once it is up. A version rolled back
// within a day is not installed again (updates/rollbacks.h) unless the run is asked to
// retry it (UpdaterOptions::retry_rolled_back, "Check for updates" from the tray).
//
// Thread contract: a whole run is one job on the runtime's background thread, never on
// the blocking pool, so a stalled feed cannot hold up requests. Runs never overlap: one
// asked for while another is in progress waits for it, then runs in full and writes its
// own log line. Once a run has asked for the restart, later runs end at once, silently:
// the process is about to be replaced. A run first waits until this process has said it
// is up to the watcher of its own start (Handover::wait_until_up), so that nothing
// reshapes the bundle while that watcher may still roll back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/runtime.h"
#include "shell/shell.h"
#include "updates/handover.h"
#include "updates/updater.h"

namespace quillmar::updates {

inline constexpr char kStatusCheckFailed[] = "Updates: check failed";
inline constexpr char kStatusUpToDate[] = "Updates: up to date";
inline constexpr char kStatusInstallFailed[] = "Updates: install failed";
inline constexpr char kStatusInstalled[] = "Updates: installed — restarting";
inline constexpr char kStatusRolledBackPrefix[] = "Updates: rolled back v";

// The process's one installer and hand-over, made by app::run and shared by every run.
struct UpdateParts {
  std::shared_ptr<Installer> installer;
  std::shared_ptr<Handover> handover;
};

// Never fails to its caller; completes when the run has ended (or, after a successful
// install, once it has asked for the restart). `runtime` must outlive the run. After a
// successful install it calls app->restart() with the watched restart's plan, once no
// other install is in progress.
boost::asio::awaitable<void> check_for_updates(Runtime& runtime,
                                               std::shared_ptr<shell::Restarter> app,
                                               std::filesystem::path log_dir,
                                               std::shared_ptr<shell::MenuItem> status_item,
                                               UpdaterOptions options, UpdateParts parts);

// The run itself, blocking the calling thread until it ends. `log_dir` is the data
// folder: the update log, the rollbacks and the pending update's note.
void run_update(shell::Restarter& app, Installer& installer, Handover& handover,
                const std::filesystem::path& log_dir, shell::MenuItem& status_item,
                UpdaterOptions options);

}  // namespace quillmar::updates
