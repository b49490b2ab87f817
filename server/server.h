// The loopback WebSocket listener and its connections.
//
// Everything runs as detached tasks on the shared runtime; each connection handles its
// messages strictly one after another, while different connections run concurrently.
// Requests that may block run on the runtime's blocking pool (route() in
// handle_message.h decides), so a slow printer never holds up another connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <system_error>

#include "base/runtime.h"
#include "server/shared_state.h"

namespace quillmar::server {

inline constexpr char kListenAddress[] = "127.0.0.1";
inline constexpr unsigned short kListenPort = 47777;
// Events that may wait to go out on one connection that subscribed: a page that does not
// read them is closed rather than let them grow the agent's memory.
inline constexpr std::size_t kEventQueueLimit = 256;
// The kernel's send buffer of a connection that subscribed.
inline constexpr int kEventSendBuffer = 64 * 1024;

// Binds 127.0.0.1:47777 and accepts connections for ever; returns only when binding
// fails, with that error. While descriptors run out, accepting pauses 100 ms between
// attempts and logs once for the whole stretch. Connections are capped to keep
// descriptors for printing and updates, and one that never showed a session is closed
// when idle (connection_table.h); connections that end with an error are logged at a
// bounded rate. on_listening, when not empty, is called once on the network thread as
// soon as the port listens.
boost::asio::awaitable<std::error_code> serve(std::shared_ptr<SharedState> state, Runtime& runtime,
                                              std::function<void()> on_listening);

// serve(), logging "WS server error: ..." when it ends and reporting the error to
// state->listener.
boost::asio::awaitable<void> server_task(std::shared_ptr<SharedState> state, Runtime& runtime,
                                         std::function<void()> on_listening);

}  // namespace quillmar::server
