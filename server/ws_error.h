// Every fault of the WebSocket layer (the opening handshake and the framing), with its
// fixed text written once and the Close status a framing fault is answered with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::server {

enum class WsFault {
  // The opening handshake.
  kHttpFormat,  // detail: the HTTP parser's description
  kMethodNotGet,
  kHttpVersion,
  kNoConnectionUpgrade,
  kNoUpgradeWebSocket,
  kNoVersion13,
  kNoKey,
  kForbiddenOrigin,       // detail: " (Origin \"<the refused value>\")"
  kHandshakeNotFinished,  // the peer left before its request was complete
  kHandshakeTimedOut,     // the request was not complete in time
  // Framing.
  kReservedBits,
  kUnknownControlFrame,  // detail: the opcode
  kUnknownDataFrame,     // detail: the opcode
  kFragmentedControlFrame,
  kControlFrameTooBig,
  kUnmaskedFrame,
  kNothingToContinue,
  kFragmentsInterrupted,  // detail: "Text" or "Binary"
  kMessageTooLong,        // detail: "<size> > <limit>"
  kInvalidUtf8,
  kInvalidCloseSequence,
  kInvalidCloseCode,  // detail: the code
  kConnectionReset,   // the peer left without a closing handshake
  kMessageTimedOut,   // a message was not whole within the time limit
  kReplyNotTaken,     // the peer took nothing of a reply for the time limit
  // The socket.
  kIo,  // detail: the OS error text
};

struct WsError {
  std::string description;
};

// The fault's text, with its detail appended where it takes one.
WsError ws_error(WsFault fault, std::string_view detail = {});

// The Close status (RFC 6455) a fault is answered with; 0 for faults answered without
// a Close (handshake faults, a peer that is gone, a failed socket).
std::uint16_t close_status(WsFault fault);

}  // namespace quillmar::server
