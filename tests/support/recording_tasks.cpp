/*
 * Fills an app::Tasks with lambdas that do no real work but write each start, and for some also
 * what it was given, into one TaskLog, which they hold by reference and which must therefore
 * outlive the tasks.
 */
#include "support/recording_tasks.h"

namespace quillmar::test_support {

namespace {
boost::asio::awaitable<void> nothing() { co_return; }
}  // namespace

app::Tasks recording_tasks(TaskLog& log) {
  return app::Tasks{
      .discovery = [&log] { log.started.push_back("discovery"); },
      .server =
          [&log](std::shared_ptr<server::SharedState> state, Runtime& runtime,
                 std::function<void()> on_listening) {
            // Logged when the task is called, not when its awaitable runs, since the lambda itself
            // is no coroutine.
            log.started.push_back("server");
            // Kept, not called: the test decides when the server counts as listening.
            log.on_listening = std::move(on_listening);
            log.server_state = std::move(state);
            log.server_runtime = &runtime;
            return nothing();
          },
      .sweep =
          [&log](Runtime&) {
            log.started.push_back("sweep");
            return nothing();
          },
      .update_check =
          [&log](Runtime& runtime, std::shared_ptr<shell::Restarter> app, std::filesystem::path dir,
                 std::shared_ptr<shell::MenuItem> item, updates::UpdaterOptions options,
                 updates::UpdateParts parts) {
            log.started.push_back("update-check");
            log.update_checks.push_back({&runtime, std::move(app), std::move(dir), std::move(item),
                                         std::move(options), std::move(parts)});
            return nothing();
          },
  };
}

}  // namespace quillmar::test_support
