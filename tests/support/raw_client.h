// A client of the agent on a plain socket, for what WsClient cannot do: stall inside a
// frame, leave the handshake unfinished, or stay idle. Reads give up after 30 s.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::test_support {

inline const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The 14-byte header of a masked text frame of `size` bytes (FIN set, 64-bit length, an
// all-zero mask that leaves the payload as it is).
inline std::string frame_header(std::uint64_t size) {
  std::string header("\x81\xff", 2);
  for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>(size >> (8 * i)));
  header.append(4, '\0');
  return header;
}

class RawClient {
 public:
  // receive_buffer: the socket's SO_RCVBUF, set before connecting (0: the system's).
  explicit RawClient(int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), 47777});
    timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }
  // The response to the upgrade request, up to its empty line.
  std::string upgrade_response() {
    std::string response;
    boost::system::error_code ec;
    boost::asio::read_until(socket_, boost::asio::dynamic_buffer(response), "\r\n\r\n", ec);
    return response;
  }
  // Sends the upgrade request; whether the agent switched protocols.
  bool upgrade() {
    send(kUpgradeRequest);
    return upgrade_response().starts_with("HTTP/1.1 101");
  }
  // A text message, masked as a client's must be.
  void send_text(std::string_view text) { send(frame_header(text.size()) + std::string(text)); }
  // Whether a frame has begun to arrive within `limit` (frames are read straight from the
  // socket: nothing waits in a buffer of ours).
  bool readable(std::chrono::milliseconds limit) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // The payload of the agent's next frame.
  std::string receive() {
    unsigned char header[10];
    boost::asio::read(socket_, boost::asio::buffer(header, 2));
    std::size_t n = header[1] & 0x7F;
    if (n == 126) {
      boost::asio::read(socket_, boost::asio::buffer(header + 2, 2));
      n = std::size_t{header[2]} << 8 | header[3];
    } else if (n == 127) {
      boost::asio::read(socket_, boost::asio::buffer(header + 2, 8));
      n = 0;
      for (int i = 2; i < 10; ++i) n = n << 8 | header[i];
    }
    std::string payload(n, '\0');
    boost::asio::read(socket_, boost::asio::buffer(payload));
    return payload;
  }
  // Everything until the agent closes the connection.
  std::string rest() {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quillmar::test_support
