#include "app/tasks.h"

#include "print/destinations_dnssd.h"
#include "print/sweep.h"
#include "server/server.h"
#include "updates/check.h"
#include "updates/handover.h"
#include "updates/updater.h"

namespace quillmar::app {

Tasks agent_tasks() {
  return Tasks{
      .server =
          [](std::shared_ptr<const server::AgentState> state, Runtime& runtime) {
            // Printers on the network are browsed for from the start, off the request path.
            print::start_printer_discovery();
            return server::server_task(std::move(state), runtime,
                                       [] { updates::Handover::process().listening(); });
          },
      .sweep = [] { return print::sweep_task(); },
      .update_check =
          [](Runtime& runtime, std::shared_ptr<shell::Restarter> app, std::filesystem::path data_dir,
             std::shared_ptr<shell::MenuItem> status_item) {
            return updates::check_for_updates(runtime, std::move(app), std::move(data_dir),
                                              std::move(status_item),
                                              updates::build_updater_options());
          },
  };
}

}  // namespace quillmar::app
