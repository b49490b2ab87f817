#include "server/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/os_error.h"
#include "base/utf8.h"
#include "server/handshake.h"

namespace quillmar::server {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// Large payloads are unmasked and checked a block at a time, while the block is still in
// the cache from the socket read.
constexpr std::size_t kPayloadBlock = 128 * 1024;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// RFC 6455 close status codes used when we fail a connection.
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kTooBig = 1009;

WsError protocol_error(std::string text) { return {"WebSocket protocol error: " + std::move(text)}; }
WsError io_error(const boost::system::error_code& ec) {
  return {"IO error: " + os_error_text(ec.value())};
}

// Unmasks data in place; offset is the position of data[0] within the frame payload.
void unmask(char* data, std::size_t n, std::uint32_t mask, std::size_t offset) {
  unsigned char key[4];
  std::memcpy(key, &mask, 4);
  std::size_t i = 0;
  // Rotate the key so that whole 8-byte words line up with the payload position.
  unsigned char rot[8];
  for (int k = 0; k < 8; ++k) rot[k] = key[(offset + static_cast<std::size_t>(k)) & 3];
  std::uint64_t word_key;
  std::memcpy(&word_key, rot, 8);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= word_key;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ rot[i & 7]);
}

bool valid_close_code(std::uint16_t code) {
  if (code < 1000 || code >= 5000) return false;
  if (code >= 3000) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

WebSocket::WebSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Synchronous sends report would_block instead of waiting (write_text tries one first).
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

awaitable<std::expected<void, WsError>> WebSocket::fill(std::size_t need) {
  while (inbuf_.size() - inpos_ < need) {
    if (inpos_ > 0) {
      inbuf_.erase(0, inpos_);
      inpos_ = 0;
    }
    std::size_t have = inbuf_.size();
    inbuf_.resize(have + std::max(kReadChunk, need - have));
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(inbuf_.data() + have, inbuf_.size() - have), kTuple);
    inbuf_.resize(have + n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      co_return std::unexpected(protocol_error("Connection reset without closing handshake"));
    }
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return std::expected<void, WsError>{};
}

awaitable<std::expected<void, WsError>> WebSocket::accept() {
  for (;;) {
    auto h = evaluate_handshake(std::string_view(inbuf_).substr(inpos_));
    switch (h.outcome) {
      case Handshake::Outcome::kNeedMore:
        if (auto r = co_await fill(inbuf_.size() - inpos_ + 1); !r) {
          co_return std::unexpected(protocol_error("Handshake not finished"));
        }
        continue;
      case Handshake::Outcome::kInvalid:
        co_return std::unexpected(WsError{std::move(h.error)});
      case Handshake::Outcome::kRefuse:
        co_await asio::async_write(socket_, asio::buffer(h.response), kTuple);
        co_return std::unexpected(WsError{std::move(h.error)});
      case Handshake::Outcome::kAccept: {
        // Bytes after the request (an eager client's first frame) stay buffered.
        inpos_ += h.consumed;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(h.response), kTuple);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return std::expected<void, WsError>{};
      }
    }
  }
}

std::size_t WebSocket::take_buffered(char* out, std::size_t n, std::uint32_t mask,
                                     std::size_t mask_offset) {
  const std::size_t taken = std::min(n, buffered());
  if (taken == 0) return 0;  // out may be null for an empty frame
  std::memcpy(out, inbuf_.data() + inpos_, taken);
  inpos_ += taken;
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
    auto [ec, got] =
        co_await asio::async_read(socket_, asio::buffer(out + taken, n - taken), kTuple);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      co_return std::unexpected(protocol_error("Connection reset without closing handshake"));
    }
    if (ec) co_return std::unexpected(io_error(ec));
    unmask(out, n, mask, mask_offset);
  }
  co_return std::expected<void, WsError>{};
}

// A data frame's payload: read, unmasked and, for text, UTF-8 checked a block at a time.
// A UTF-8 fault is reported once the whole frame has been read, as with a single pass.
awaitable<std::expected<void, WsError>> WebSocket::read_data_payload(char* out, std::size_t n,
                                                                     std::uint32_t mask,
                                                                     utf8::StreamValidator* text) {
  bool text_valid = true;
  for (std::size_t done = 0; done < n;) {
    const std::size_t block = std::min(n - done, kPayloadBlock);
    if (auto r = co_await read_payload(out + done, block, mask, done); !r) {
      co_return std::unexpected(r.error());
    }
    if (text != nullptr && text_valid) text_valid = text->feed(std::string_view(out + done, block));
    done += block;
  }
  if (!text_valid) co_return std::unexpected(co_await fail(kInvalidPayload, "UTF-8 encoding error"));
  co_return std::expected<void, WsError>{};
}

awaitable<void> WebSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  Header header = frame_header(opcode, payload.size());
  if (opcode == kClose) close_sent_ = true;
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(header.bytes, header.size),
                                            asio::buffer(payload)};
  auto [ec, n] = co_await asio::async_write(socket_, bufs, kTuple);
  if (ec) throw boost::system::system_error(ec);
}

WebSocket::Header WebSocket::frame_header(std::uint8_t opcode, std::size_t len) {
  Header h;
  unsigned char* header = h.bytes;
  std::size_t header_size = 2;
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

awaitable<WsError> WebSocket::fail(std::uint16_t status, std::string description) {
  if (!close_sent_) {
    unsigned char code[2] = {static_cast<unsigned char>(status >> 8),
                             static_cast<unsigned char>(status)};
    try {
      co_await write_frame(kClose, std::string_view(reinterpret_cast<char*>(code), 2));
    } catch (const boost::system::system_error&) {
      // The peer may already be gone; the connection ends either way.
    }
  }
  co_return protocol_error(std::move(description));
}

awaitable<std::expected<Message, WsError>> WebSocket::read() {
  Message msg{MessageKind::kText, ByteBuffer()};
  bool in_message = false;
  utf8::StreamValidator utf8;

  for (;;) {
    if (buffered() < 2) {
      if (auto r = co_await fill(2); !r) co_return std::unexpected(r.error());
    }
    auto b0 = static_cast<unsigned char>(inbuf_[inpos_]);
    auto b1 = static_cast<unsigned char>(inbuf_[inpos_ + 1]);
    bool fin = b0 & 0x80;
    std::uint8_t opcode = b0 & 0x0F;
    bool masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7F;
    std::size_t header_size = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);

    if (b0 & 0x70) co_return std::unexpected(co_await fail(kProtocolError, "Reserved bits are non-zero"));
    bool control = opcode & 0x8;
    if (control && opcode != kClose && opcode != kPing && opcode != kPong) {
      co_return std::unexpected(co_await fail(
          kProtocolError, "Unknown control frame type " + std::to_string(opcode)));
    }
    if (!control && opcode > kBinary) {
      co_return std::unexpected(
          co_await fail(kProtocolError, "Unknown data frame type " + std::to_string(opcode)));
    }
    if (control && !fin) co_return std::unexpected(co_await fail(kProtocolError, "Fragmented control frame"));
    if (control && len > 125) {
      co_return std::unexpected(co_await fail(
          kProtocolError, "Control frame too big (payload must be 125 bytes or less)"));
    }
    if (!masked) {
      co_return std::unexpected(co_await fail(kProtocolError, "Received an unmasked frame from client"));
    }

    if (buffered() < header_size) {
      if (auto r = co_await fill(header_size); !r) co_return std::unexpected(r.error());
    }
    const auto* h = reinterpret_cast<const unsigned char*>(inbuf_.data() + inpos_);
    if (len == 126) {
      len = (std::uint64_t{h[2]} << 8) | h[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    }
    std::uint32_t mask;
    std::memcpy(&mask, h + header_size - 4, 4);
    inpos_ += header_size;

    if (!control) {
      if (opcode == kContinuation && !in_message) {
        co_return std::unexpected(co_await fail(kProtocolError, "Continue frame but nothing to continue"));
      }
      if (opcode != kContinuation && in_message) {
        co_return std::unexpected(co_await fail(
            kProtocolError, "While waiting for more fragments received: " +
                                std::string(opcode == kText ? "Text" : "Binary")));
      }
      if (len > kMaxFrameSize) {
        co_return std::unexpected(co_await fail(
            kTooBig, "Space limit exceeded: Message too long: " + std::to_string(len) + " > " +
                         std::to_string(kMaxFrameSize)));
      }
      std::size_t old = msg.payload.size();
      if (old + len > kMaxMessageSize) {
        co_return std::unexpected(co_await fail(
            kTooBig, "Space limit exceeded: Message too long: " + std::to_string(old + len) +
                         " > " + std::to_string(kMaxMessageSize)));
      }
      if (opcode != kContinuation) {
        msg.kind = opcode == kText ? MessageKind::kText : MessageKind::kBinary;
        in_message = true;
      }
      auto n = static_cast<std::size_t>(len);
      if (!msg.payload.append_uninitialized(n)) {
        co_return std::unexpected(WsError{"IO error: " + os_error_text(ENOMEM)});
      }
      utf8::StreamValidator* text = msg.kind == MessageKind::kText ? &utf8 : nullptr;
      if (n <= buffered()) {
        // A small frame is usually here whole already.
        take_buffered(msg.payload.data() + old, n, mask, 0);
        if (text != nullptr && !text->feed(std::string_view(msg.payload.data() + old, n))) {
          co_return std::unexpected(co_await fail(kInvalidPayload, "UTF-8 encoding error"));
        }
      } else if (auto r = co_await read_data_payload(msg.payload.data() + old, n, mask, text);
                 !r) {
        co_return std::unexpected(r.error());
      }
      if (!fin) continue;
      if (msg.kind == MessageKind::kText && !utf8.finish()) {
        co_return std::unexpected(co_await fail(kInvalidPayload, "UTF-8 encoding error"));
      }
      co_return msg;
    }

    char payload[125];
    auto n = static_cast<std::size_t>(len);
    if (auto r = co_await read_payload(payload, n, mask, 0); !r) co_return std::unexpected(r.error());
    std::string_view body(payload, n);
    if (opcode == kPing) {
      try {
        co_await write_frame(kPong, body);
      } catch (const boost::system::system_error& e) {
        co_return std::unexpected(io_error(e.code()));
      }
      continue;
    }
    if (opcode == kPong) continue;

    // Close: check it, answer it with the same status, and end.
    if (n == 1) co_return std::unexpected(co_await fail(kProtocolError, "Invalid close sequence"));
    std::string echo;
    if (n >= 2) {
      auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                             static_cast<unsigned char>(body[1]));
      if (!valid_close_code(code)) {
        co_return std::unexpected(co_await fail(kProtocolError, "Invalid close code " + std::to_string(code)));
      }
      if (!utf8::is_valid(body.substr(2))) {
        co_return std::unexpected(co_await fail(kInvalidPayload, "UTF-8 encoding error"));
      }
      echo.assign(body.substr(0, 2));
    }
    if (!close_sent_) {
      try {
        co_await write_frame(kClose, echo);
      } catch (const boost::system::system_error&) {
        // The peer may not wait for our Close; that is a clean end all the same.
      }
    }
    co_return Message{MessageKind::kClose, {}};
  }
}

awaitable<std::expected<void, WsError>> WebSocket::write_text(std::string_view text) {
  // Most replies fit in the socket's send buffer: sent at once, without a trip through
  // the event loop.
  Header header = frame_header(kText, text.size());
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(header.bytes, header.size),
                                            asio::buffer(text)};
  boost::system::error_code ec;
  std::size_t sent = socket_.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && sent < header.size + text.size()) {
    const std::size_t header_sent = std::min(sent, header.size);
    std::array<asio::const_buffer, 2> rest = {
        asio::buffer(header.bytes + header_sent, header.size - header_sent),
        asio::buffer(text.substr(sent - header_sent))};
    auto [async_ec, n] = co_await asio::async_write(socket_, rest, kTuple);
    ec = async_ec;
  }
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, WsError>{};
}

void WebSocket::close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace quillmar::server
