/*
 * Turns a WebSocket fault into the error text and the Close status that go with it. Both public
 * functions look the fault up in the same switch in describe(), so its wording and its status sit
 * side by side and change together. ws_error() joins prefix, fixed text and the caller's detail
 * into one string, while close_status() takes only the number. Nothing is kept between calls, so
 * the two can be called in either order or alone.
 */
#include "server/ws_error.h"

namespace quillmar::server {

namespace {

constexpr std::string_view kProtocol = "WebSocket protocol error: ";
constexpr std::string_view kHttpFormat = "HTTP format error: ";

// RFC 6455 close status codes used when we fail a connection.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

// The views point at string literals, which live as long as the program, so a Description can be
// returned by value without owning text. An entry that leaves out close_status gets 0.
struct Description {
  std::string_view prefix;
  std::string_view text;
  std::uint16_t close_status = 0;
};

Description describe(WsFault fault) {
  // There is no default label, so a compiler with switch warnings on can report an enumerator that
  // has no entry here.
  switch (fault) {
    case WsFault::kHttpFormat:
      return {kHttpFormat, ""};
    case WsFault::kMethodNotGet:
      return {kProtocol, "Unsupported HTTP method used - only GET is allowed"};
    case WsFault::kHttpVersion:
      return {kProtocol, "HTTP version must be 1.1 or higher"};
    case WsFault::kNoConnectionUpgrade:
      return {kProtocol, "No \"Connection: upgrade\" header"};
    case WsFault::kNoUpgradeWebSocket:
      return {kProtocol, "No \"Upgrade: websocket\" header"};
    case WsFault::kNoVersion13:
      return {kProtocol, "No \"Sec-WebSocket-Version: 13\" header"};
    case WsFault::kNoKey:
      return {kProtocol, "No \"Sec-WebSocket-Key\" header"};
    case WsFault::kForbiddenOrigin:
      // No space ends this text because the detail brings its own, giving 403 Forbidden (Origin
      // "...").
      return {"HTTP error: ", "403 Forbidden"};
    case WsFault::kHandshakeNotFinished:
      return {kProtocol, "Handshake not finished"};
    case WsFault::kHandshakeTimedOut:
      return {kProtocol, "Handshake timed out"};
    case WsFault::kReservedBits:
      return {kProtocol, "Reserved bits are non-zero", kProtocolError};
    case WsFault::kUnknownControlFrame:
      // The trailing space matters, as the detail is appended with no separator: opcode 11 ends
      // the text with "type 11".
      return {kProtocol, "Unknown control frame type ", kProtocolError};
    case WsFault::kUnknownDataFrame:
      return {kProtocol, "Unknown data frame type ", kProtocolError};
    case WsFault::kFragmentedControlFrame:
      return {kProtocol, "Fragmented control frame", kProtocolError};
    case WsFault::kControlFrameTooBig:
      return {kProtocol, "Control frame too big (payload must be 125 bytes or less)",
              kProtocolError};
    case WsFault::kUnmaskedFrame:
      return {kProtocol, "Received an unmasked frame from client", kProtocolError};
    case WsFault::kNothingToContinue:
      return {kProtocol, "Continue frame but nothing to continue", kProtocolError};
    case WsFault::kFragmentsInterrupted:
      return {kProtocol, "While waiting for more fragments received: ", kProtocolError};
    case WsFault::kMessageTooLong:
      // With a detail of "70000000 > 67108864" the text ends "Message too long: 70000000 >
      // 67108864".
      return {kProtocol, "Space limit exceeded: Message too long: ", kTooBig};
    case WsFault::kInvalidUtf8:
      return {kProtocol, "UTF-8 encoding error", kInvalidPayload};
    case WsFault::kInvalidCloseSequence:
      return {kProtocol, "Invalid close sequence", kProtocolError};
    case WsFault::kInvalidCloseCode:
      return {kProtocol, "Invalid close code ", kProtocolError};
    case WsFault::kConnectionReset:
      return {kProtocol, "Connection reset without closing handshake"};
    // No Close: a peer that sends nothing may read nothing either.
    case WsFault::kMessageTimedOut:
      return {kProtocol, "Message timed out"};
    case WsFault::kReplyNotTaken:
      return {kProtocol, "Reply not taken in time"};
    case WsFault::kIo:
      return {"IO error: ", ""};
  }
  // Reached only by a value that matches no case; it yields empty fixed text and status 0.
  return {};
}

}  // namespace

WsError ws_error(WsFault fault, std::string_view detail) {
  const Description d = describe(fault);
  std::string text;
  // Sized for all three parts, so the appends below need no further allocation.
  text.reserve(d.prefix.size() + d.text.size() + detail.size());
  text.append(d.prefix).append(d.text).append(detail);
  return {std::move(text)};
}

std::uint16_t close_status(WsFault fault) { return describe(fault).close_status; }

}  // namespace quillmar::server
