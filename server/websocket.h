// The server side of RFC 6455 on an accepted TCP socket: the opening handshake (with the
// Origin policy) and message framing.
//
// Limits: a message may be at most 64 MiB, a single frame at most 16 MiB; client frames
// must be masked; no subprotocol or extension is negotiated. Pings are answered with a
// Pong of the same payload inside read(); a Close is answered with a Close. The upgrade
// request must be complete within 10 s. A message's bytes count against a budget shared
// by all connections (message_budget.h), claimed a block at a time as the payload comes,
// until the message is destroyed (or its claim reset). A message must come in whole within
// the time limit from its first frame's header on, the gaps before further frames
// included (time spent waiting for the budget does not count): one that stops ends the
// connection, and its bytes go back. While a claim waits for the budget nothing is read,
// and a peer that leaves meanwhile takes the claim out of the queue (a check every
// kHangUpCheck, not a wake-up for each byte queued). A reply of which the peer takes
// nothing for the time limit ends the connection.
//
// The framing is ours rather than Beast's websocket::stream because the agent's
// behaviour rests on details that stream does not give: the exact fault texts and Close
// statuses (ws_error.h); a message assembled in a ByteBuffer that grows by remapping,
// its payload unmasked and UTF-8 checked a block at a time while still in the cache;
// small frames taken from the read buffer and replies written at once, without a trip
// through the event loop. The opening handshake uses Beast's HTTP parser (handshake.h).
//
// One coroutine owns a WebSocket and reads from it; writes may come from a second coroutine
// on the same thread (the events of a connection that subscribed): each frame is written
// whole, never inside another; a write that finds one on its way waits its turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/utf8.h"
#include "server/message_budget.h"
#include "server/ws_error.h"

namespace quillmar::server {

inline constexpr std::size_t kMaxMessageSize = 64u << 20;
inline constexpr std::size_t kMaxFrameSize = 16u << 20;
// Bytes of messages held across all connections: two messages of the largest size fit.
inline constexpr std::size_t kMessageBudget = 2 * kMaxMessageSize;
inline constexpr std::chrono::milliseconds kHandshakeTimeLimit{10'000};
// How long a message may take to come in whole, and a reply may wait for the peer to
// take any of it.
inline constexpr std::chrono::milliseconds kPayloadTimeLimit{10'000};
// How often a message waiting for the budget looks whether its peer has left.
inline constexpr std::chrono::milliseconds kHangUpCheck{100};

enum class MessageKind { kText, kBinary, kClose };

struct Message {
  MessageKind kind;
  ByteBuffer payload;          // the whole text for kText; empty for kClose
  MessageBudget::Claim claim;  // the payload's bytes in the budget
};

class WebSocket {
 public:
  // budget and allowed_origins (see origin.h) must outlive the WebSocket; no origins: only
  // non-browsers.
  WebSocket(boost::asio::ip::tcp::socket socket, MessageBudget& budget,
            std::span<const std::string> allowed_origins = {},
            std::chrono::milliseconds time_limit = kPayloadTimeLimit);

  // Reads the HTTP upgrade request and answers it: 101 when it is a valid upgrade from
  // an allowed origin; the 403 refusal for another origin; nothing at all for a request
  // that is not a valid upgrade, or not complete within time_limit. Every refusal is an
  // error.
  boost::asio::awaitable<std::expected<void, WsError>> accept(
      std::chrono::milliseconds time_limit = kHandshakeTimeLimit);

  // The next Text, Binary or Close message. Binary messages are returned too; the
  // caller decides to ignore them. An error ends the connection: a Close with a fitting
  // status has been sent where the protocol asks for one.
  boost::asio::awaitable<std::expected<Message, WsError>> read();

  boost::asio::awaitable<std::expected<void, WsError>> write_text(std::string_view text);

  // Shuts the socket down both ways and closes it; errors are ignored.
  void close();

  // Caps the kernel's send buffer (SO_SNDBUF, which it doubles), so that what a slow peer
  // has not read waits where the caller counts it.
  void limit_send_buffer(int bytes);

  // Bytes read from the socket so far.
  std::uint64_t received() const { return received_; }
  // Whether read() waits for the budget (reading nothing meanwhile).
  bool waiting_for_budget() const { return waiting_for_budget_; }

 private:
  struct Header {
    unsigned char bytes[10];
    std::size_t size;
  };
  static Header frame_header(std::uint8_t opcode, std::size_t payload_size);

  // A frame's header as read, its payload still to come.
  struct FrameHeader {
    bool fin = false;
    bool control = false;
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    std::uint32_t mask = 0;
  };
  // The next frame's header, checked: a fault in it ends the connection.
  boost::asio::awaitable<std::expected<FrameHeader, WsError>> read_header();
  // Appends a data frame's payload to the message, claimed from the budget as it comes.
  boost::asio::awaitable<std::expected<void, WsError>> read_data_frame(const FrameHeader& frame,
                                                                       Message& message,
                                                                       utf8::StreamValidator& utf8,
                                                                       bool& in_message);
  // The rest of a message whose first data frame's header is `first`: its frames, and the
  // control frames between them, until the last (false) or a Close answered (true).
  boost::asio::awaitable<std::expected<bool, WsError>> read_rest_of_message(
      FrameHeader first, Message& message, utf8::StreamValidator& utf8);
  // Reads a control frame and answers it: a Ping with its Pong, a Close with a Close
  // (true: the connection ends cleanly).
  boost::asio::awaitable<std::expected<bool, WsError>> answer_control_frame(
      const FrameHeader& frame);

  std::size_t buffered() const { return inbuf_.size() - inpos_; }
  // Moves up to n buffered payload bytes to out; unmasks them when that was all n.
  std::size_t take_buffered(char* out, std::size_t n, std::uint32_t mask, std::size_t mask_offset);
  boost::asio::awaitable<std::expected<void, WsError>> fill(std::size_t need);
  boost::asio::awaitable<std::expected<void, WsError>> read_handshake();
  boost::asio::awaitable<std::expected<void, WsError>> read_payload(char* out, std::size_t n,
                                                                    std::uint32_t mask,
                                                                    std::size_t mask_offset);
  // A data frame's payload of n bytes at `out`, which is at message offset `at`; bound:
  // the size the message may reach (message_budget.h). The first block is claimed already.
  boost::asio::awaitable<std::expected<void, WsError>> read_data_payload(
      char* out, std::size_t n, std::uint32_t mask, utf8::StreamValidator* text,
      MessageBudget::Claim& claim, std::size_t at, std::size_t bound);
  // Waits until the budget counts the message's bytes up to `size`; an error when the peer
  // leaves first.
  boost::asio::awaitable<std::expected<void, WsError>> wait_for_budget(MessageBudget::Claim& claim,
                                                                       std::size_t size,
                                                                       std::size_t bound);
  // Returns once the peer has closed or reset its end; cancellable.
  boost::asio::awaitable<void> peer_leaves();
  // Returns once the message begun at `began` has taken the time limit, time spent waiting
  // for the budget left out; cancellable.
  boost::asio::awaitable<void> message_times_out(std::chrono::steady_clock::time_point began);
  boost::asio::awaitable<std::expected<void, WsError>> write_frame(std::uint8_t opcode,
                                                                   std::string_view payload);
  // write_frame once the frame being written has gone.
  boost::asio::awaitable<std::expected<void, WsError>> write_frame_in_turn(
      std::uint8_t opcode, std::string_view payload);
  // Writes head then body, at once where the socket takes them.
  boost::asio::awaitable<std::expected<void, WsError>> write_bytes(std::string_view head,
                                                                   std::string_view body);
  // The fault's error, after the Close it is answered with (unless one was sent).
  boost::asio::awaitable<WsError> fail(WsFault fault, std::string detail = {});
  boost::asio::awaitable<WsError> too_long(std::uint64_t size, std::size_t limit);

  boost::asio::ip::tcp::socket socket_;
  MessageBudget* budget_;
  std::span<const std::string> allowed_origins_;
  std::chrono::milliseconds time_limit_;
  std::uint64_t received_ = 0;  // bytes read from the socket
  bool waiting_for_budget_ = false;
  // Time the message being read has spent waiting for the budget, and when the wait under
  // way began.
  std::chrono::steady_clock::duration budget_waits_{};
  std::chrono::steady_clock::time_point wait_began_;
  // Bytes read from the socket but not yet consumed; small frames are parsed from
  // here, large payloads are read straight into the message.
  std::string inbuf_;
  std::size_t inpos_ = 0;
  Header out_header_{};  // of the frame being written (one write at a time)
  bool close_sent_ = false;
  bool writing_ = false;  // a frame is on its way, asynchronously
  // Never expires: a write that waits for its turn waits on it, and the write that goes
  // ahead cancels the wait when done.
  boost::asio::steady_timer write_turn_;
};

}  // namespace quillmar::server
