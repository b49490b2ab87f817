#include "app/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "app/data_dir.h"
#include "base/diag.h"
#include "base/limits.h"
#include "base/runtime.h"
#include "print/sweep.h"
#include "build_settings.h"
#include "server/agent_state.h"
#include "server/server.h"

namespace quillmar::app {

namespace {

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Without a display: the server, the sweep and the update check run as usual; the
// pairing code goes to the terminal, since there is no tray to read it from.
int run_headless(const std::filesystem::path& data_dir) {
  auto pairing_path = data_dir / "pairing.json";
  auto state = std::make_shared<const server::AgentState>(
      server::AgentState{pairing::PairingState::load_or_generate(pairing_path), pairing_path});

  Runtime runtime;
  runtime.spawn(server::server_task(state, runtime));
  runtime.spawn(print::sweep_task());
  runtime.start();

  std::string line = "no display, running without a tray";
  if (::isatty(STDERR_FILENO)) line += " (pairing code " + state->pairing_state.code() + ")";
  diag::line(line);

  // The agent ends only when it is told to; wait for that here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sig = 0;
  sigwait(&signals, &sig);
  std::_Exit(0);
}

}  // namespace

int run(int, char**) {
  raise_open_file_limit();
  auto data_dir = resolve_data_dir(build::kAppId);
  if (!data_dir) {
    diag::line("error while running the application: " + data_dir.error());
    return 101;
  }
  if (!has_display()) return run_headless(*data_dir);
  // The tray and the status window arrive with the desktop shell; until then a desktop
  // session runs the same agent without them.
  return run_headless(*data_dir);
}

}  // namespace quillmar::app
