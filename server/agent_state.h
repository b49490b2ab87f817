// The one record shared by the server and the tray: the process's pairing state and
// where its file lives. Created once at start-up and shared read-only through a
// std::shared_ptr<const AgentState>; it adds no lock of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "pairing/pairing_state.h"

namespace quillmar::server {

struct AgentState {
  pairing::PairingState pairing_state;
  std::filesystem::path pairing_path;
};

}  // namespace quillmar::server
