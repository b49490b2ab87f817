// Opens N WebSocket connections to 127.0.0.1:47777 and on each sends a 16 MiB text frame
// but for its last KiB, so that each stalls inside its frame; prints "ready N" once every
// handshake is done, keeps sending for SECONDS, then closes them all.
// usage: stalled_frames N SECONDS
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stalled_frames N SECONDS\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  constexpr std::uint64_t kFrame = 16u << 20;
  std::string frame("\x81\xff", 2);  // FIN, text; masked, 64-bit length
  for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(kFrame >> (8 * i)));
  frame.append(4, '\0');  // an all-zero mask
  frame.append(kFrame - 1024, ' ');

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), 47777});
    asio::write(*s, asio::buffer(upgrade));
    std::string response;
    asio::read_until(*s, asio::dynamic_buffer(response), "\r\n\r\n");
    asio::async_write(*s, asio::buffer(frame), [](auto, auto) {});
    sockets.push_back(std::move(s));
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  // The writes run (or wait) on their own thread; the connections stay open all the while.
  std::thread writer([&io] { io.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  io.stop();
  writer.join();
  return 0;
}
