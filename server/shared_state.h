// What the server's connections and the tray share across threads: the process's pairing
// state and its file, the jobs it printed, whether the server could listen, and the
// server's configuration. Made once at start-up and shared through a
// std::shared_ptr<SharedState>. It adds no lock of its own: each member is safe from any
// thread by itself (the pairing state, the job log and the listener status guard
// themselves; the file and the configuration are fixed values).
#pragma once

#include <memory>

#include "pairing/pairing_file.h"
#include "pairing/pairing_state.h"
#include "print/job_log.h"
#include "server/listener_status.h"
#include "server/server_config.h"

namespace quillmar::server {

struct SharedState {
  pairing::PairingState pairing_state;
  const pairing::PairingFile pairing_file;
  print::JobLog jobs = {};  // for JobStatus and "once"
  const ServerConfig config = {};
  ListenerStatus listener = {};
};

}  // namespace quillmar::server
