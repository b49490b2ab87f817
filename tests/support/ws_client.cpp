/*
 * Talks to the agent on its fixed local port with blocking calls, either as a WebSocket client
 * that keeps one connection open or, in raw_exchange, over a plain TCP connection made for a
 * single exchange.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>

namespace quillmar::test_support {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
  // io must come before ws, which is built from it and destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::optional<std::string> origin) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 47777});
  // 0 lifts Beast's limit on message size, so a long reply does not fail the read.
  impl_->ws.read_message_max(0);
  // The decorator edits the upgrade request, so it must be set before the handshake. Without an
  // origin, no Origin header is added here.
  if (origin) {
    impl_->ws.set_option(websocket::stream_base::decorator(
        [o = *origin](websocket::request_type& req) { req.set("Origin", o); }));
  }
  impl_->ws.handshake("127.0.0.1:47777", "/");
}

WsClient::~WsClient() = default;

void WsClient::send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  // The mode stays set on the stream, so each send sets its own.
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsClient::ping(const std::string& payload) {
  impl_->ws.ping(websocket::ping_data(payload.c_str()));
}

std::string WsClient::receive() {
  boost::beast::flat_buffer buffer;
  impl_->ws.read(buffer);
  return boost::beast::buffers_to_string(buffer.data());
}

void WsClient::close() { impl_->ws.close(websocket::close_code::normal); }

std::string token_of(const std::string& reply) {
  // The match is exact: key order, no spaces, and 64 lower-case hex digits.
  static const std::regex paired(R"re(^\{"type":"Paired","session_token":"([0-9a-f]{64})"\}$)re");
  std::smatch m;
  return std::regex_match(reply, m, paired) ? m[1].str() : "";
}

std::string raw_exchange(const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), 47777});
  asio::write(s, asio::buffer(bytes));
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Any read error ends the loop, a reset as well as a normal close, and what arrived before it
    // is returned.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace quillmar::test_support
