// What the server's connections and the tray share across threads: the process's pairing
// state and its file, the jobs it printed, the print service, whether the server could
// listen, the server's configuration and the budget for the messages its connections
// hold. Made once at start-up (app/ gives it the process's objects; tests give their own)
// and shared through a std::shared_ptr<SharedState>. It adds no lock of its own: each
// member is safe from any thread by itself (the pairing state, the job log, the listener
// status and the message budget guard themselves; the file, the configuration and the
// print service are fixed values, the print service callable from any thread).
#pragma once

#include <memory>

#include "pairing/pairing_file.h"
#include "pairing/pairing_state.h"
#include "pairing/proof_key.h"
#include "print/job_log.h"
#include "server/event_hub.h"
#include "server/listener_status.h"
#include "server/message_budget.h"
#include "server/print_service.h"
#include "server/server_config.h"

namespace quillmar::server {

struct SharedState {
  pairing::PairingState pairing_state;
  const pairing::PairingFile pairing_file;
  print::JobLog jobs = {};  // for JobStatus and "once"
  const ServerConfig config = {};
  // Where requests print, list printers and ask after jobs; set wherever requests are
  // handled (only a state no request reaches may leave it null).
  const std::shared_ptr<const PrintService> printing = {};
  ListenerStatus listener = {};
  // The process's one message budget (app::run makes it); a connection holds it through
  // this state, so it outlives every claim and every wait.
  std::shared_ptr<MessageBudget> message_budget = {};
  // What Prove answers with (pairing/proof_key.h); none: no Prove is answered.
  std::shared_ptr<pairing::ProofKeyStore> proof_key = {};
  // Where printer and job changes go to the connections that subscribed; none: no events
  // (Subscribe is still answered).
  std::shared_ptr<EventHub> events = {};
};

}  // namespace quillmar::server
