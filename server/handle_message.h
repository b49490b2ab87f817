// The agent's request policy: which requests need a session token, what each does,
// and the exact reply to each outcome.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "protocol/client_message.h"
#include "protocol/server_message.h"
#include "server/agent_state.h"

namespace quillmar::server {

inline constexpr char kNotPaired[] = "not paired";
inline constexpr char kInvalidCode[] = "invalid pairing code";
inline constexpr char kLockedOut[] =
    "too many failed attempts \u2014 restart the Quillmar Agent for a new code";
inline constexpr char kThrottled[] = "too many failed attempts \u2014 try again later";

// Handles one request and returns its reply; never fails. Blocks while it prints,
// lists printers or writes the pairing file: call it off the network threads for those.
protocol::ServerMessage handle_message(const AgentState& state, protocol::ClientMessage message);

// One text message in, its encoded reply out: a malformed text gets its "malformed
// request: ..." reply; a small Status is answered at once, while everything that may
// block, and every large message, is read and handled on the runtime's blocking pool.
// The text must stay alive until this completes.
boost::asio::awaitable<std::string> respond(const AgentState& state, std::string_view text,
                                            Runtime& runtime);

// respond()'s reply when it is given at once (a small Status or malformed text), without
// the cost of a coroutine; nothing for the requests that respond() must handle.
std::optional<std::string> respond_at_once(const AgentState& state, std::string_view text);

}  // namespace quillmar::server
