// The agent's request policy: which requests need a session token, what each does, and
// the reply to each outcome (the texts are in request_error.h); and where each text
// message is answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.h"
#include "protocol/client_message.h"
#include "protocol/server_message.h"
#include "server/shared_state.h"

namespace quillmar::server {

// Print's types as the wire's.
protocol::PrinterDetail to_wire(print::PrinterStatus printer);
protocol::JobState to_wire(std::string job_id, print::JobProgress progress);

// Handles one request and returns its reply; never fails. Blocks while it prints, lists
// printers or writes the pairing file (through state.printing and state.pairing_file);
// route() says which requests may run where.
protocol::ServerMessage handle_message(SharedState& state, protocol::ClientMessage message);

// Texts up to this size are read on the network thread: that takes microseconds.
inline constexpr std::size_t kReadInline = 64 * 1024;

// How one text message is answered, decided once, on the network thread, by route().
// The threading rule, in one place:
//   - a text over kReadInline bytes is left unread: reading it takes a while, so it is
//     read and answered on the blocking pool;
//   - a malformed text is answered at once ("malformed request: ...");
//   - a request that may block (Pair writes the pairing file; Print, PrintRaw,
//     ListPrinters, ListPrinterDetails and JobStatus, and any request not named otherwise,
//     talk to the print service) goes to the blocking pool as it was read;
//   - Status and Subscribe are answered at once (Subscribe only checks the token).

// An answer: the encoded reply, and whether the request showed a valid session token or
// paired, so that its connection is trusted from now on.
struct Answered {
  std::string reply;
  bool trusted = false;
  // A Subscribe was granted: the connection gets events from now on.
  bool subscribes = false;
};
// A request read, to be answered on the pool.
struct Parsed {
  protocol::ClientMessage request;
};
// A large text, to be read and answered on the pool.
struct Unread {};

using Route = std::variant<Answered, Parsed, Unread>;

// Reads the text (unless it is large) and decides. A request borrows from the text
// (see client_message.h): keep the text alive while the route is used.
Route route(SharedState& state, std::string_view text);

// The answer to the text route() was given: the one route() gave, or the request
// handled, or the large text read and answered. Blocks as handle_message does.
Answered answer(SharedState& state, std::string_view text, Route route);

// answer() for a route that is not Answered, run on the runtime's blocking pool. The text
// must stay alive until it completes.
boost::asio::awaitable<Answered> answer_on_pool(SharedState& state, std::string_view text,
                                                Route route, Runtime& runtime);

}  // namespace quillmar::server
