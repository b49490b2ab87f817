// The one record shared by the server and the tray: the process's pairing state, where its
// file lives, the jobs it printed, and whether the server could listen. Created once at
// start-up and shared read-only through a std::shared_ptr<const AgentState>; it adds no
// lock of its own (the pairing state, the job log and the listener status each guard
// themselves).
#pragma once

#include <filesystem>
#include <memory>

#include "pairing/pairing_state.h"
#include "print/job_log.h"
#include "server/listener_status.h"

namespace quillmar::server {

struct AgentState {
  pairing::PairingState pairing_state;
  std::filesystem::path pairing_path;
  print::JobLog jobs = {};  // for JobStatus and "once"
  ListenerStatus listener = {};
};

}  // namespace quillmar::server
