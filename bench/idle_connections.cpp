// Opens N WebSocket connections to 127.0.0.1:47777, completes every handshake, prints
// "ready N" and keeps them open and idle for SECONDS, then closes them all.
// usage: idle_connections N SECONDS
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: idle_connections N SECONDS\n");
    return 2;
  }
  int n = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams;
  streams.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), 47777});
    ws->handshake("127.0.0.1:47777", "/");
    streams.push_back(std::move(ws));
  }
  std::printf("ready %d\n", n);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto& ws : streams) {
    boost::system::error_code ec;
    ws->close(websocket::close_code::normal, ec);
  }
  return 0;
}
