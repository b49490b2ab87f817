/*
 * Binds the replaceable task slots to the agent's real functions; each lambda only forwards, and
 * the awaitables it returns do their work once the caller spawns them on the runtime.
 */
#include "app/tasks.h"

#include "print/destinations_dnssd.h"
#include "print/sweep.h"
#include "server/server.h"
#include "updates/check.h"

namespace quillmar::app {

// The runtime is passed on by reference and so has to outlive the tasks, while the shared
// pointers, options and callback are moved along, leaving each task with its own.
Tasks agent_tasks() {
  return Tasks{
      // Printers on the network are browsed for from the start, off the request path.
      .discovery = [] { print::start_printer_discovery(); },
      .server =
          [](std::shared_ptr<server::SharedState> state, Runtime& runtime,
             std::function<void()> on_listening) {
            return server::server_task(std::move(state), runtime, std::move(on_listening));
          },
      .sweep = [](Runtime& runtime) { return print::sweep_task(runtime); },
      .update_check =
          [](Runtime& runtime, std::shared_ptr<shell::Restarter> app,
             std::filesystem::path data_dir, std::shared_ptr<shell::MenuItem> status_item,
             updates::UpdaterOptions options, updates::UpdateParts parts) {
            return updates::check_for_updates(runtime, std::move(app), std::move(data_dir),
                                              std::move(status_item), std::move(options),
                                              std::move(parts));
          },
  };
}

}  // namespace quillmar::app
