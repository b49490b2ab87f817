/*
 * Takes one launch from process start to its exit status. A launch started as the update watcher
 * leaves at once; any other builds its configuration on a helper thread, repairs an interrupted
 * update, asks the platform whether it is the running instance, and then sets the agent up and
 * runs the main loop. Each failing step before the loop writes a diagnostic line and ends the
 * launch with the fatal status. The runtime stays empty until the platform has returned a shell,
 * so every earlier return leaves the caller without one.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/setup.h"
#include "app/status_window.h"
#include "base/diag.h"
#include "base/limits.h"
#include "base/os_error.h"
#include "base/session_log.h"
#include "config/built_in.h"
#include "server/print_service.h"
#include "server/websocket.h"
#include "shell/paths.h"
#include "shell/process.h"
#include "updates/check.h"
#include "updates/handover.h"

namespace quillmar::app {

namespace {

constexpr int kFatalStatus = 101;
constexpr int kRestartFailedStatus = 1;

// Shared between make_config_on_thread() and its thread. It lives on the creator's stack and
// borrows make, which holds only because the creator joins the thread before returning.
struct ConfigJob {
  const std::function<config::AgentConfig()>* make;
  std::expected<config::AgentConfig, std::string> result = std::unexpected("no result");
};

// An exception that left a thread's start routine would end the whole process, so both handlers
// turn it into an error in the job.
void* make_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->result = (*job->make)();
  } catch (const std::exception& e) {
    job->result =
        std::unexpected(std::string("failed to create the built-in configuration: ") + e.what());
  } catch (...) {
    job->result = std::unexpected("failed to create the built-in configuration");
  }
  return nullptr;
}

}  // namespace

// Uses pthreads directly because std::thread offers no way to choose the stack size.
std::expected<config::AgentConfig, std::string> make_config_on_thread(
    std::size_t stack_size, const std::function<config::AgentConfig()>& make) {
  ConfigJob job{&make};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so err carries the first
  // failure down to the message; after a refused size no thread is created.
  int err = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, make_config, &job);
  pthread_attr_destroy(&attr);
  if (err != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + os_error_text(err));
  // The join makes the thread's write to job.result visible here and ends its use of job, so the
  // result can be moved out.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

int run(shell::Platform& platform, std::optional<Runtime>& runtime, Tasks tasks) {
  // Started by install.sh, a launcher or the autostart entry, standard error may lead
  // nowhere; the lines then go where a support person looks.
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME gives an empty path, so the file never depends on the working
  // directory.
  session_log::route_unread_stderr(
      kProgramName, home && *home == '/' ? std::filesystem::path(home) / ".xsession-errors"
                                         : std::filesystem::path());
  if (updates::started_as_watcher()) return updates::watch_update();
  // The process's one hand-over and installer, shared by its update runs (and kept by
  // them while they run, also after this returns).
  const updates::UpdateParts update_parts{std::make_shared<updates::Installer>(),
                                          std::make_shared<updates::Handover>()};
  updates::Handover& handover = *update_parts.handover;
  handover.take_environment();
  raise_open_file_limit();
  auto config = make_config_on_thread(kConfigStackSize, config::built_in);
  if (!config) {
    diag::line(config.error());
    return kFatalStatus;
  }
  // Before the single instance is decided: an update interrupted before its new version
  // came up may have left that version running, holding the port or the lock.
  if (!handover.handed_over()) {
    // A data folder that cannot be resolved is not fatal here: the recovery is skipped, and
    // setup() asks the shell for the folder again and reports the error.
    if (auto data_dir = shell::data_dir(config->identifier)) {
      updates::recover_interrupted_update(*data_dir);
    }
  }
  auto started = platform.start(config->shell);
  if (!started) {
    diag::line("error while building the Quillmar agent: " + started.error());
    return kFatalStatus;
  }
  if (std::holds_alternative<shell::HandedOver>(*started)) return 0;
  auto shell = std::get<std::shared_ptr<shell::Shell>>(std::move(*started));

  runtime.emplace();
  runtime->start();
  const ProcessObjects process{
      .printing = server::make_system_print_service(),
      .message_budget =
          std::make_shared<server::MessageBudget>(server::kMessageBudget, server::kMaxMessageSize),
      .updates = update_parts,
  };
  auto state = setup(shell, *runtime, tasks, *config, process);
  if (!state) {
    diag::line("Failed to setup app: " + state.error());
    shell->close();
    return kFatalStatus;
  }
  handover.shell_started();
  // Only a weak reference is captured, so the callback does not keep the shell alive; a launch
  // served after the shell is gone does nothing.
  shell->serve_second_launches(*runtime, [weak = std::weak_ptr(shell), state = *state] {
    if (auto running = weak.lock()) show_status_window(*running, *state);
  });

  shell::Ending ending = shell->run();
  shell->close();
  if (ending.restart) {
    // Coming back from this call already means that the restart failed.
    shell::restart_into(*ending.restart);
    return kRestartFailedStatus;
  }
  return ending.code;
}

}  // namespace quillmar::app
