// The setup step: runs once on the main thread before the main loop. Loads the pairing
// state, starts the server, the sweep and the first update run, and builds the tray with
// its menu. Without a tray host the status window also carries the menu and is shown at
// once, refreshed. Without a display it says so instead of building a tray.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/tasks.h"
#include "base/runtime.h"
#include "config/built_in.h"
#include "server/print_service.h"
#include "server/shared_state.h"
#include "shell/shell.h"
#include "updates/check.h"

namespace quillmar::app {

// The objects that exist once per process: run() makes them and setup() hands them down;
// tests give their own.
struct ProcessObjects {
  std::shared_ptr<const server::PrintService> printing;  // for the server's requests
  // The one budget for the bytes of messages held across the server's connections.
  std::shared_ptr<server::MessageBudget> message_budget;
  // The installer and hand-over every update run shares; the hand-over hears when the
  // port listens (or is held by another program).
  updates::UpdateParts updates;
};

// Returns the agent's shared state. An error stops start-up; tasks already started are
// left to end with the process.
// The server and the update runs get their part of config.
std::expected<std::shared_ptr<server::SharedState>, std::string> setup(
    const std::shared_ptr<shell::Shell>& shell, Runtime& runtime, const Tasks& tasks,
    const config::AgentConfig& config, const ProcessObjects& process);

// The job log's file in the data folder (print/job_log.h).
inline constexpr char kJobFile[] = "jobs.txt";
// The proof key's file in the data folder (pairing/proof_key.h).
inline constexpr char kProofKeyFile[] = "proof-key";

// The line shown instead of a tray; the code is added when someone watches stderr and
// the port listens.
inline constexpr char kNoDisplayLine[] = "no display, running without a tray";
// The same when a display is named but the desktop shell did not load; the reason follows.
inline constexpr char kNoDesktopShellLine[] =
    "a display is named but the desktop shell did not load, running without a tray: ";

}  // namespace quillmar::app
