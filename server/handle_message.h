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

// One text message in, its encoded reply out, without the cost of a coroutine, when the
// reply can be given at once: a small Status or a malformed small text. Nothing for every
// other request, which respond() must handle.
std::optional<std::string> respond_at_once(const AgentState& state, std::string_view text);

// The encoded reply to any text message (a malformed one gets its "malformed request:
// ..." reply), read and handled on the runtime's blocking pool: for the requests that may
// block, and for large messages, whose reading takes a while. The text must stay alive
// until this completes.
boost::asio::awaitable<std::string> respond(const AgentState& state, std::string_view text,
                                            Runtime& runtime);

}  // namespace quillmar::server
