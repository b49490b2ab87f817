/*
 * Runs the server side of the WebSocket protocol on one TCP socket: accept() does the handshake,
 * then read() returns one whole message at a time while write_text() sends texts as single frames.
 * Bytes received but not yet used lie in inbuf_ from inpos_ on, and the handshake, the frame
 * headers and the payloads all draw from there in turn. Memory for a message is claimed from the
 * shared budget before its bytes are read. Replies, events and control answers may come from
 * different coroutines, so writing_ and write_turn_ keep their frames from mixing.
 */
#include "server/websocket.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/os_error.h"
#include "base/utf8.h"
#include "server/handshake.h"
#include "server/ws_error.h"

namespace quillmar::server {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Operations hand back their error code instead of throwing. In an || race this also means that an
// operation ending in an error finishes the race, just as a successful one does.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The least room fill() offers a read, so that one call can bring in a header together with a
// small payload and even later frames.
constexpr std::size_t kReadChunk = 4096;
// Large payloads are unmasked and checked a block at a time, while the block is still in
// the cache from the socket read.
constexpr std::size_t kPayloadBlock = 128 * 1024;

// The 0x8 bit sets control frames apart from data frames; read_header() relies on it.
enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

WsError io_error(const boost::system::error_code& ec) {
  return ws_error(WsFault::kIo, os_error_text(ec.value()));
}

// A read that ended early: the peer left in the middle of a frame, or the socket failed.
WsError read_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return ws_error(WsFault::kConnectionReset);
  }
  return io_error(ec);
}

// Unmasks data in place; offset is the position of data[0] within the frame payload.
void unmask(char* data, std::size_t n, std::uint32_t mask, std::size_t offset) {
  // The mask stays in wire order, as read_header() copied it, so the result does not depend on the
  // byte order of the machine.
  unsigned char key[4];
  std::memcpy(key, &mask, 4);
  std::size_t i = 0;
  // Rotate the key so that whole 8-byte words line up with the payload position.
  unsigned char rot[8];
  // With offset 6, rot starts at key[2] and runs key[2], key[3], key[0], key[1], then the same
  // again. Eight is a multiple of four, so one word key fits every word.
  for (int k = 0; k < 8; ++k) rot[k] = key[(offset + static_cast<std::size_t>(k)) & 3];
  std::uint64_t word_key;
  std::memcpy(&word_key, rot, 8);
  for (; i + 8 <= n; i += 8) {
    // Copied through memcpy because data may have any alignment.
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= word_key;
    std::memcpy(data + i, &w, 8);
  }
  // i is a multiple of 8 when this starts, so rot[i & 7] carries on from rot[0].
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rot[i & 7]);
}

// Codes a peer may put in a Close frame. 3000 to 4999 pass as a block; below that only the listed
// ones do, so 1005, 1006 and 1015, which are never sent on the wire, are refused, as is 2000.
bool valid_close_code(std::uint16_t code) {
  if (code < 1000 || code >= 5000) return false;
  if (code >= 3000) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Keeps a pointer to the budget, which must therefore outlive this object. write_turn_ is set to a
// time that never comes: waits on it end only by cancel().
WebSocket::WebSocket(asio::ip::tcp::socket socket, MessageBudget& budget,
                     std::span<const std::string> allowed_origins,
                     std::chrono::milliseconds time_limit)
    : socket_(std::move(socket)),
      budget_(&budget),
      allowed_origins_(allowed_origins),
      time_limit_(time_limit),
      write_turn_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
  // Synchronous sends report would_block instead of waiting (write_bytes tries one first).
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// Makes at least need unused bytes available, reading as often as it takes. It may move or
// reallocate inbuf_, so pointers and views into the buffer must be taken again afterwards.
awaitable<std::expected<void, WsError>> WebSocket::fill(std::size_t need) {
  while (inbuf_.size() - inpos_ < need) {
    if (inpos_ > 0) {
      inbuf_.erase(0, inpos_);
      inpos_ = 0;
    }
    std::size_t have = inbuf_.size();
    // Grows the buffer before the read and trims it to what came after it. With 10 bytes held and
    // 14 needed, the read may still take up to 4096.
    inbuf_.resize(have + std::max(kReadChunk, need - have));
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(inbuf_.data() + have, inbuf_.size() - have), kTuple);
    inbuf_.resize(have + n);
    // Counted before the error is looked at, so that bytes which came with a failure count too.
    received_ += n;
    if (ec) co_return std::unexpected(read_error(ec));
  }
  co_return std::expected<void, WsError>{};
}

awaitable<std::expected<void, WsError>> WebSocket::accept(std::chrono::milliseconds time_limit) {
  // One deadline for the whole handshake, the sending of the response included; a peer that sends
  // a byte now and then does not extend it.
  asio::steady_timer deadline(socket_.get_executor(), time_limit);
  auto first = co_await (read_handshake() || deadline.async_wait(kTuple));
  if (first.index() == 1) co_return std::unexpected(ws_error(WsFault::kHandshakeTimedOut));
  co_return std::get<0>(std::move(first));
}

awaitable<std::expected<void, WsError>> WebSocket::read_handshake() {
  HandshakeReader reader(allowed_origins_);
  for (;;) {
    // The reader sees everything received so far on each round, since inpos_ does not move until
    // the request is accepted. The view is made afresh because fill() may have moved the buffer.
    auto h = reader.evaluate(std::string_view(inbuf_).substr(inpos_));
    switch (h.outcome) {
      case Handshake::Outcome::kNeedMore:
        // Asks for one byte more than is there, which forces at least one read; any failure of it
        // is reported as an unfinished handshake.
        if (auto r = co_await fill(inbuf_.size() - inpos_ + 1); !r) {
          co_return std::unexpected(ws_error(WsFault::kHandshakeNotFinished));
        }
        continue;
      case Handshake::Outcome::kInvalid:
        co_return std::unexpected(WsError{std::move(h.error)});
      case Handshake::Outcome::kRefuse:
        // The result is not looked at: the connection ends with the refusal whether or not the
        // response got through.
        co_await write_bytes(h.response, {});
        co_return std::unexpected(WsError{std::move(h.error)});
      case Handshake::Outcome::kAccept: {
        // Bytes after the request (an eager client's first frame) stay buffered.
        inpos_ += h.consumed;
        co_return co_await write_bytes(h.response, {});
      }
    }
  }
}

// Moves up to n payload bytes out of inbuf_ and returns how many. They are unmasked only if all n
// were there; otherwise they stay masked, and read_payload() unmasks the whole range once the rest
// has come, so that no byte is unmasked twice.
std::size_t WebSocket::take_buffered(char* out, std::size_t n, std::uint32_t mask,
                                     std::size_t mask_offset) {
  const std::size_t taken = std::min(n, buffered());
  if (taken == 0) return 0;  // out may be null for an empty frame
  std::memcpy(out, inbuf_.data() + inpos_, taken);
  inpos_ += taken;
  // Resetting an emptied buffer spares fill() from shifting bytes later.
  if (inpos_ == inbuf_.size()) {
    inbuf_.clear();
    inpos_ = 0;
  }
  if (taken == n) unmask(out, n, mask, mask_offset);
  return taken;
}

awaitable<std::expected<void, WsError>> WebSocket::read_payload(char* out, std::size_t n,
                                                                std::uint32_t mask,
                                                                std::size_t mask_offset) {
  const std::size_t taken = take_buffered(out, n, mask, mask_offset);
  if (taken < n) {
    // Fewer than n taken means inbuf_ is now empty, so the rest can go from the socket straight to
    // its destination without breaking the order of the stream.
    auto [ec, got] =
        co_await asio::async_read(socket_, asio::buffer(out + taken, n - taken), kTuple);
    received_ += got;
    if (ec) co_return std::unexpected(read_error(ec));
    unmask(out, n, mask, mask_offset);
  }
  co_return std::expected<void, WsError>{};
}

// A data frame's payload: claimed (but for its first block, which the caller claimed),
// read, unmasked and, for text, UTF-8 checked a block at a time. A UTF-8 fault is reported
// once the whole frame has been read, as with a single pass.
awaitable<std::expected<void, WsError>> WebSocket::read_data_payload(
    char* out, std::size_t n, std::uint32_t mask, utf8::StreamValidator* text,
    MessageBudget::Claim& claim, std::size_t at, std::size_t bound) {
  // After the first fault the validator is not fed again, but the remaining blocks are still read
  // and claimed.
  bool text_valid = true;
  for (std::size_t done = 0; done < n;) {
    const std::size_t block = std::min(n - done, kPayloadBlock);
    // Claims name the total size of the message so far, not an increment. For a first frame of 300
    // KiB the caller claims 128 KiB, and this line then asks for 256 and 300 KiB.
    if (done > 0 && !budget_->try_claim(claim, at + done + block, bound)) {
      if (auto c = co_await wait_for_budget(claim, at + done + block, bound); !c) {
        co_return std::unexpected(c.error());
      }
    }
    // done is passed as the mask offset so the key continues where the previous block left it.
    if (auto r = co_await read_payload(out + done, block, mask, done); !r) {
      co_return std::unexpected(r.error());
    }
    if (text != nullptr && text_valid) text_valid = text->feed(std::string_view(out + done, block));
    done += block;
  }
  if (!text_valid) co_return std::unexpected(co_await fail(WsFault::kInvalidUtf8));
  co_return std::expected<void, WsError>{};
}

awaitable<std::expected<void, WsError>> WebSocket::wait_for_budget(MessageBudget::Claim& claim,
                                                                   std::size_t size,
                                                                   std::size_t bound) {
  // Until the budget has room, read nothing more: the sender is held back.
  waiting_for_budget_ = true;
  // message_times_out() reads this and waiting_for_budget_ while the wait is under way, so both
  // are set before suspending.
  wait_began_ = std::chrono::steady_clock::now();
  // peer_leaves() runs alongside because nothing reads the socket meanwhile, and a departed peer
  // would otherwise keep its place in the wait.
  auto waited = co_await (budget_->wait(claim, size, bound) || peer_leaves());
  waiting_for_budget_ = false;
  // Turns the finished wait into extra time for the message.
  budget_waits_ += std::chrono::steady_clock::now() - wait_began_;
  if (waited.index() == 1 || !std::get<0>(waited)) {
    co_return std::unexpected(ws_error(WsFault::kConnectionReset));
  }
  co_return std::expected<void, WsError>{};
}

awaitable<void> WebSocket::peer_leaves() {
  // A wait for readability would end at once for every byte already queued, so the wait
  // would spin: the socket is looked at on a timer instead, and nothing is read.
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    // POLLRDHUP tells a peer's close apart from bytes still to be read.
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    // A timeout of 0 makes this a look, not a wait, so the network thread is not held up. Hang-ups
    // and errors are reported without being asked for, and a failing poll returns -1, which ends
    // the loop too.
    if (::poll(&p, 1, 0) != 0) co_return;  // closed, reset, or the socket failed
    timer.expires_after(kHangUpCheck);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
  }
}

// Completes when the message has used up its time, and so wins the race in read(). Time spent
// waiting for the budget is not charged to the peer: with a limit of 10 s and 3 s of such waits,
// the deadline is 13 s after began.
awaitable<void> WebSocket::message_times_out(std::chrono::steady_clock::time_point began) {
  using std::chrono::steady_clock;
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    // While a wait is under way, its time so far does not count either.
    const steady_clock::time_point now = steady_clock::now();
    const auto deadline = began + time_limit_ + budget_waits_ +
                          (waiting_for_budget_ ? now - wait_began_ : steady_clock::duration{});
    // The deadline is worked out again after every wake-up, since a budget wait may have moved it
    // while the timer slept. During such a wait it keeps moving, and the timer is simply set
    // again.
    if (now >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;  // cancelled: the message came
  }
}

void WebSocket::limit_send_buffer(int bytes) {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

// Sends one unfragmented frame. The payload is not copied, so its bytes must stay valid until the
// returned awaitable has finished. out_header_ is shared by all frames, which is why it may be
// filled only when no other write is under way.
awaitable<std::expected<void, WsError>> WebSocket::write_frame(std::uint8_t opcode,
                                                               std::string_view payload) {
  // Not a coroutine itself: a reply costs one coroutine frame, write_bytes'.
  if (writing_) return write_frame_in_turn(opcode, payload);
  // Set before the sending, so that fail() and answer_control_frame() do not start a second Close
  // while this one is still going out.
  if (opcode == kClose) close_sent_ = true;
  out_header_ = frame_header(opcode, payload.size());
  return write_bytes(
      std::string_view(reinterpret_cast<const char*>(out_header_.bytes), out_header_.size),
      payload);
}

awaitable<std::expected<void, WsError>> WebSocket::write_frame_in_turn(std::uint8_t opcode,
                                                                       std::string_view payload) {
  while (writing_) co_await write_turn_.async_wait(kTuple);
  // One cancel() wakes all waiters, and the first to run may take the turn again; hence the loop
  // above and the renewed check in write_frame().
  co_return co_await write_frame(opcode, payload);
}

// Sends head and body in order as one stretch of bytes, for frames and for handshake responses,
// where the body is empty.
awaitable<std::expected<void, WsError>> WebSocket::write_bytes(std::string_view head,
                                                               std::string_view body) {
  // Most writes fit in the socket's send buffer: sent at once, without a trip through the
  // event loop.
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head), asio::buffer(body)};
  boost::system::error_code ec;
  // Nothing suspends before or during this attempt, so no other coroutine can slip a frame in, and
  // writing_ is not needed yet. A full send buffer leaves sent at 0 and goes on to the loop.
  std::size_t sent = socket_.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return std::unexpected(io_error(ec));
  // The rest as the peer takes it; a peer that takes nothing for the time limit ends the
  // connection, so a reply never holds a connection (or what it costs) for ever.
  std::optional<asio::steady_timer> timer;
  // Meanwhile, another frame waits its turn (write_frame); it is given however this ends.
  struct Turn {
    WebSocket& ws;
    ~Turn() {
      // Cleared before the waiters are woken, because they test it first. As a destructor this
      // also runs on errors and when the coroutine is destroyed, so waiters are not left behind.
      ws.writing_ = false;
      ws.write_turn_.cancel();
    }
  };
  std::optional<Turn> turn;
  while (sent < head.size() + body.size()) {
    // Only a write that did not fit pays for a timer, and only then must other frames queue.
    if (!timer) {
      timer.emplace(socket_.get_executor());
      writing_ = true;
      turn.emplace(*this);
    }
    // Splits the progress between the two parts. With a head of 4 bytes, sent = 2 leaves 2 of the
    // head and the whole body; sent = 10 leaves none of the head and skips 6 of the body.
    const std::size_t head_sent = std::min(sent, head.size());
    std::array<asio::const_buffer, 2> rest = {asio::buffer(head.substr(head_sent)),
                                              asio::buffer(body.substr(sent - head_sent))};
    // Set anew for every step, so the limit applies to a standstill, not to the whole transfer: a
    // slow peer that keeps taking bytes is not cut off.
    timer->expires_after(time_limit_);
    auto step = co_await (socket_.async_write_some(rest, kTuple) || timer->async_wait(kTuple));
    if (step.index() == 1) co_return std::unexpected(ws_error(WsFault::kReplyNotTaken));
    auto [write_ec, n] = std::get<0>(step);
    if (write_ec) co_return std::unexpected(io_error(write_ec));
    sent += n;
  }
  co_return std::expected<void, WsError>{};
}

// Writes the shortest length form that fits, high byte first: 5 takes the 2-byte header, 300
// becomes 126, 0x01, 0x2C in a 4-byte one, and 70000 needs the 10-byte one. The mask bit stays
// clear, as frames from a server are not masked.
WebSocket::Header WebSocket::frame_header(std::uint8_t opcode, std::size_t len) {
  Header h;
  unsigned char* header = h.bytes;
  std::size_t header_size = 2;
  // 0x80 marks the final frame, so each frame sent is complete in itself; a text starts with 0x81.
  header[0] = static_cast<unsigned char>(0x80 | opcode);
  if (len < 126) {
    header[1] = static_cast<unsigned char>(len);
  } else if (len <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<unsigned char>(len >> 8);
    header[3] = static_cast<unsigned char>(len);
    header_size = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    header_size = 10;
  }
  h.size = header_size;
  return h;
}

// Tells the peer why the connection ends, where the fault has a close status, and returns the
// error for the caller to pass up. It does not close the socket. The detail goes into the returned
// error, not onto the wire.
awaitable<WsError> WebSocket::fail(WsFault fault, std::string detail) {
  if (const std::uint16_t status = close_status(fault); status != 0 && !close_sent_) {
    // The status goes high byte first: 1002 is sent as 0x03, 0xEA.
    const char code[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    // The peer may already be gone; the connection ends either way.
    co_await write_frame(kClose, std::string_view(code, 2));
  }
  co_return ws_error(fault, detail);
}

// Refuses from the announced length alone, before the payload is claimed or read.
awaitable<WsError> WebSocket::too_long(std::uint64_t size, std::size_t limit) {
  return fail(WsFault::kMessageTooLong, std::to_string(size) + " > " + std::to_string(limit));
}

// Reads and checks one frame header and leaves inpos_ at the first payload byte. The rules that
// need only the first two bytes are applied before waiting for more, so a bad frame is answered
// even if the rest of its header never comes.
awaitable<std::expected<WebSocket::FrameHeader, WsError>> WebSocket::read_header() {
  if (buffered() < 2) {
    if (auto r = co_await fill(2); !r) co_return std::unexpected(r.error());
  }
  const auto b0 = static_cast<unsigned char>(inbuf_[inpos_]);
  const auto b1 = static_cast<unsigned char>(inbuf_[inpos_ + 1]);
  FrameHeader f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  f.control = f.opcode & 0x8;
  const bool masked = b1 & 0x80;
  f.length = b1 & 0x7F;
  // Covers the two fixed bytes, the extended length and the mask: a masked frame has 6 bytes of
  // header for a length up to 125, 8 with the 16-bit form and 14 with the 64-bit one.
  const std::size_t header_size = 2 +
                                  (f.length == 126   ? 2
                                   : f.length == 127 ? 8
                                                     : 0) +
                                  (masked ? 4 : 0);

  if (b0 & 0x70) co_return std::unexpected(co_await fail(WsFault::kReservedBits));
  if (f.control && f.opcode != kClose && f.opcode != kPing && f.opcode != kPong) {
    co_return std::unexpected(
        co_await fail(WsFault::kUnknownControlFrame, std::to_string(f.opcode)));
  }
  // Opcodes 3 to 7 have no meaning as data frames.
  if (!f.control && f.opcode > kBinary) {
    co_return std::unexpected(co_await fail(WsFault::kUnknownDataFrame, std::to_string(f.opcode)));
  }
  if (f.control && !f.fin) {
    co_return std::unexpected(co_await fail(WsFault::kFragmentedControlFrame));
  }
  // Also rules out the markers 126 and 127, so a control frame never has an extended length and
  // fits the 125-byte buffer of answer_control_frame().
  if (f.control && f.length > 125) {
    co_return std::unexpected(co_await fail(WsFault::kControlFrameTooBig));
  }
  if (!masked) co_return std::unexpected(co_await fail(WsFault::kUnmaskedFrame));

  if (buffered() < header_size) {
    if (auto r = co_await fill(header_size); !r) co_return std::unexpected(r.error());
  }
  // Taken only now, since fill() may have moved the buffer.
  const auto* h = reinterpret_cast<const unsigned char*>(inbuf_.data() + inpos_);
  if (f.length == 126) {
    // High byte first: 0x01, 0x2C gives 300.
    f.length = (std::uint64_t{h[2]} << 8) | h[3];
  } else if (f.length == 127) {
    f.length = 0;
    for (int i = 0; i < 8; ++i) f.length = (f.length << 8) | h[2 + i];
  }
  // The mask is the last part of the header, and unmasked frames were refused above, so its 4
  // bytes are there whatever the length form.
  std::memcpy(&f.mask, h + header_size - 4, 4);
  inpos_ += header_size;
  co_return f;
}

// Appends one data frame to the message. in_message and the validator belong to the caller and
// carry over from frame to frame, as the text check and the order of fragments concern the message
// as a whole.
awaitable<std::expected<void, WsError>> WebSocket::read_data_frame(const FrameHeader& f,
                                                                   Message& msg,
                                                                   utf8::StreamValidator& utf8,
                                                                   bool& in_message) {
  // Together with the next check this keeps the order: a message starts with a text or binary
  // frame, and until its final frame only continuations may follow.
  if (f.opcode == kContinuation && !in_message) {
    co_return std::unexpected(co_await fail(WsFault::kNothingToContinue));
  }
  if (f.opcode != kContinuation && in_message) {
    co_return std::unexpected(
        co_await fail(WsFault::kFragmentsInterrupted, f.opcode == kText ? "Text" : "Binary"));
  }
  // Checked before the sum below, so that a huge 64-bit length cannot wrap it round.
  if (f.length > kMaxFrameSize) {
    co_return std::unexpected(co_await too_long(f.length, kMaxFrameSize));
  }
  const std::size_t old = msg.payload.size();
  if (old + f.length > kMaxMessageSize) {
    co_return std::unexpected(co_await too_long(old + f.length, kMaxMessageSize));
  }
  if (f.opcode != kContinuation) {
    msg.kind = f.opcode == kText ? MessageKind::kText : MessageKind::kBinary;
    in_message = true;
  }
  const auto n = static_cast<std::size_t>(f.length);
  // The largest size this message can still reach, for the budget to weigh. A final frame settles
  // it: 1000 bytes held and 500 coming give 1500. Before that, only the general limit is known.
  const std::size_t bound = f.fin ? old + n : kMaxMessageSize;
  const bool here = n <= buffered();  // a small frame is usually here whole already
  // A frame already buffered is claimed whole; otherwise just its first block, and
  // read_data_payload() claims on as it reads.
  const std::size_t first = old + (here ? n : std::min(n, kPayloadBlock));
  if (!budget_->try_claim(msg.claim, first, bound)) {
    if (auto c = co_await wait_for_budget(msg.claim, first, bound); !c) {
      co_return std::unexpected(c.error());
    }
  }
  // Room is made for the whole frame at once, after the first claim has been granted. The pointers
  // below are taken after this call because growing may move the bytes.
  if (!msg.payload.append_uninitialized(n)) {
    co_return std::unexpected(ws_error(WsFault::kIo, os_error_text(ENOMEM)));
  }
  // Goes by the kind of the message, not the opcode, so that continuations of a text are checked
  // too.
  utf8::StreamValidator* text = msg.kind == MessageKind::kText ? &utf8 : nullptr;
  if (here) {
    // The whole frame is buffered, so this takes all n bytes, unmasks them and needs no
    // suspension.
    take_buffered(msg.payload.data() + old, n, f.mask, 0);
    if (text != nullptr && !text->feed(std::string_view(msg.payload.data() + old, n))) {
      co_return std::unexpected(co_await fail(WsFault::kInvalidUtf8));
    }
    co_return std::expected<void, WsError>{};
  }
  co_return co_await read_data_payload(msg.payload.data() + old, n, f.mask, text, msg.claim, old,
                                       bound);
}

// Reads and handles one control frame; true means that the peer has closed. Used both between
// messages and between the fragments of one.
awaitable<std::expected<bool, WsError>> WebSocket::answer_control_frame(const FrameHeader& f) {
  char payload[125];
  const auto n = static_cast<std::size_t>(f.length);
  if (auto r = co_await read_payload(payload, n, f.mask, 0); !r) {
    co_return std::unexpected(r.error());
  }
  const std::string_view body(payload, n);
  if (f.opcode == kPing) {
    // A Pong carries back the payload of the Ping. It waits its turn if another frame is only
    // partly written.
    if (auto w = co_await write_frame(kPong, body); !w) co_return std::unexpected(w.error());
    co_return false;
  }
  if (f.opcode == kPong) co_return false;

  // Close: check it, answer it with the same status, and end.
  if (n == 1) co_return std::unexpected(co_await fail(WsFault::kInvalidCloseSequence));
  std::string echo;
  // A Close without a payload is valid and is answered with an empty one. Otherwise a 2-byte
  // status comes first, and text may follow it.
  if (n >= 2) {
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                                 static_cast<unsigned char>(body[1]));
    if (!valid_close_code(code)) {
      co_return std::unexpected(co_await fail(WsFault::kInvalidCloseCode, std::to_string(code)));
    }
    // The reason is checked in one go, as a control frame cannot be split.
    if (!utf8::is_valid(body.substr(2))) {
      co_return std::unexpected(co_await fail(WsFault::kInvalidUtf8));
    }
    echo.assign(body.substr(0, 2));
  }
  // The peer may not wait for our Close; that is a clean end all the same.
  if (!close_sent_) co_await write_frame(kClose, echo);
  co_return true;
}

// Finishes a message whose first header has been read; false means that it is complete, true that
// the peer closed instead. A control frame in between is answered on the spot and leaves the
// fragments as they are.
awaitable<std::expected<bool, WsError>> WebSocket::read_rest_of_message(
    FrameHeader frame, Message& msg, utf8::StreamValidator& utf8) {
  bool in_message = false;
  for (;;) {
    if (frame.control) {
      auto closed = co_await answer_control_frame(frame);
      if (!closed) co_return std::unexpected(std::move(closed.error()));
      if (*closed) co_return true;  // the peer ends without finishing the message
    } else {
      if (auto r = co_await read_data_frame(frame, msg, utf8, in_message); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      // Only the final flag of a data frame ends the message; control frames carry that flag as
      // well, which is why it is looked at in this branch.
      if (frame.fin) co_return false;
    }
    auto next = co_await read_header();
    if (!next) co_return std::unexpected(std::move(next.error()));
    frame = *next;
  }
}

// Returns the next whole message, or one of kind kClose after a closing handshake. The claim
// travels with the message, so its share of the budget stays taken until the caller releases it.
awaitable<std::expected<Message, WsError>> WebSocket::read() {
  // Between messages, control frames only; there is no time limit for the next message.
  auto first = co_await read_header();
  // The loop also stops on a failed header read, which is dealt with just below.
  for (; first && first->control; first = co_await read_header()) {
    auto closed = co_await answer_control_frame(*first);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    if (*closed) co_return Message{MessageKind::kClose, {}, {}};
  }
  if (!first) co_return std::unexpected(std::move(first.error()));

  // The kind is provisional: read_data_frame() sets it from the first frame.
  Message msg{MessageKind::kText, ByteBuffer(), MessageBudget::Claim(*budget_)};
  utf8::StreamValidator utf8;
  // A final frame whose bytes are all buffered needs nothing more from the peer, so no time limit
  // applies. Even then the budget may make it wait.
  if (first->fin && first->length <= buffered()) {
    // A whole message here already (most are): read at once, no timer needed.
    bool in_message = false;
    if (auto r = co_await read_data_frame(*first, msg, utf8, in_message); !r) {
      co_return std::unexpected(std::move(r.error()));
    }
  } else {
    // Waits of earlier messages must not lengthen the time of this one. The clock starts here,
    // after the first header, so idle time between messages does not count.
    budget_waits_ = {};
    auto r = co_await (read_rest_of_message(*first, msg, utf8) ||
                       message_times_out(std::chrono::steady_clock::now()));
    if (r.index() == 1) co_return std::unexpected(ws_error(WsFault::kMessageTimedOut));
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got) co_return Message{MessageKind::kClose, {}, {}};
  }
  // Each piece may pass while the text still stops in the middle of a character; only the end of
  // the message shows that.
  if (msg.kind == MessageKind::kText && !utf8.finish()) {
    co_return std::unexpected(co_await fail(WsFault::kInvalidUtf8));
  }
  co_return msg;
}

// The text must stay alive until the write has finished, as only a view of it is kept.
awaitable<std::expected<void, WsError>> WebSocket::write_text(std::string_view text) {
  return write_frame(kText, text);
}

// Ends both directions at once, without a Close frame. Operations still pending on the socket
// finish with an error, which is how the coroutines reading or writing learn of it. Errors are
// ignored, so calling it again does no harm.
void WebSocket::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace quillmar::server
