#include "app/tasks.h"

#include "print/sweep.h"
#include "server/server.h"

namespace quillmar::app {

namespace {

// Stands in for the update run until the updater joins the build: the status line keeps
// its first text.
boost::asio::awaitable<void> no_update_check(Runtime&, std::shared_ptr<shell::App>,
                                             std::filesystem::path,
                                             std::shared_ptr<shell::MenuItem>) {
  co_return;
}

}  // namespace

Tasks agent_tasks() {
  return Tasks{
      .server = [](std::shared_ptr<const server::AgentState> state,
                   Runtime& runtime) { return server::server_task(std::move(state), runtime); },
      .sweep = [] { return print::sweep_task(); },
      .update_check = no_update_check,
  };
}

}  // namespace quillmar::app
