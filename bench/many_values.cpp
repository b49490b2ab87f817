// Sends one text message of about BYTES bytes made of many small values, and prints the
// reply: FORM "member" is {"type":"Status","x":[0,0,...]} (an unknown member), FORM
// "elements" is ["Status",null,0,0,...] (surplus elements). A reader that built every
// value would need many times the text's size.
// usage: many_values FORM BYTES
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 3 ||
      (std::string_view(argv[1]) != "member" && std::string_view(argv[1]) != "elements")) {
    std::fprintf(stderr, "usage: many_values member|elements BYTES\n");
    return 2;
  }
  const bool member = std::string_view(argv[1]) == "member";
  const auto bytes = static_cast<std::size_t>(std::atoll(argv[2]));
  std::string text = member ? R"({"type":"Status","x":[0)" : R"(["Status",null)";
  const std::string_view end = member ? "]}" : "]";
  text.reserve(bytes);
  while (text.size() + 2 + end.size() <= bytes) text += ",0";
  text += end;

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 47777});
  ws.read_message_max(0);
  ws.handshake("127.0.0.1:47777", "/");
  ws.text(true);
  ws.auto_fragment(true);
  ws.write_buffer_bytes(1 << 20);
  ws.write(asio::buffer(text));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  std::printf("text_bytes=%zu reply=%s\n", text.size(),
              boost::beast::buffers_to_string(buffer.data()).c_str());
  ws.close(websocket::close_code::normal);
  return 0;
}
