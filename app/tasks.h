// The background tasks the agent starts, as replaceable functions: run() passes the real
// ones, tests pass their own to see what is started with what.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/runtime.h"
#include "server/shared_state.h"
#include "shell/shell.h"
#include "updates/check.h"

namespace quillmar::app {

// on_listening is called once the port listens.
using ServerTask = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<server::SharedState>, Runtime&, std::function<void()> on_listening)>;
using SweepTask = std::function<boost::asio::awaitable<void>(Runtime&)>;
// Starts the DNS-SD browse for network printers on a thread of its own; returns at once.
using DiscoveryTask = std::function<void()>;
// One update run: checks the feed, installs and restarts, reporting through the item.
using UpdateCheck = std::function<boost::asio::awaitable<void>(
    Runtime&, std::shared_ptr<shell::Restarter>, std::filesystem::path data_dir,
    std::shared_ptr<shell::MenuItem> status_item, updates::UpdaterOptions options,
    updates::UpdateParts parts)>;

struct Tasks {
  DiscoveryTask discovery;
  ServerTask server;
  SweepTask sweep;
  UpdateCheck update_check;
};

// The agent's own tasks: the printer discovery, the WebSocket server, the temporary-file
// sweep, the update run.
Tasks agent_tasks();

}  // namespace quillmar::app
