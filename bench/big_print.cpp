// Pairs with CODE, sends one Print of FILE (base64-encoded) to PRINTER, and prints the
// time from the last byte written to the reply, and the reply itself.
// usage: big_print CODE PRINTER FILE
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "base64_text.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: big_print CODE PRINTER FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 47777});
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:47777", "/");
  ws.text(true);
  boost::beast::flat_buffer buffer;
  ws.write(asio::buffer(std::string(R"({"type":"Pair","code":")") + argv[1] + "\"}"));
  ws.read(buffer);
  std::string reply = boost::beast::buffers_to_string(buffer.data());
  std::smatch m;
  static const std::regex token(R"re("session_token":"([0-9a-f]+)")re");
  if (!std::regex_search(reply, m, token)) {
    std::fprintf(stderr, "pairing failed: %s\n", reply.c_str());
    return 1;
  }
  std::string message = R"({"type":"Print","job_id":"bench","printer":")" + std::string(argv[2]) +
                        R"(","format":"pdf","data_base64":")" + base64(document) +
                        R"(","session_token":")" + m[1].str() + "\"}";
  document.clear();
  document.shrink_to_fit();
  // Frames of at most 16 MiB, as a browser's would be at most the message.
  ws.auto_fragment(true);
  ws.write_buffer_bytes(1 << 20);
  ws.write(asio::buffer(message));
  auto sent = std::chrono::steady_clock::now();
  buffer.clear();
  ws.read(buffer);
  auto done = std::chrono::steady_clock::now();
  std::printf("base64_bytes=%zu seconds=%.4f reply=%s\n", message.size(),
              std::chrono::duration<double>(done - sent).count(),
              boost::beast::buffers_to_string(buffer.data()).c_str());
  ws.close(websocket::close_code::normal);
  return 0;
}
