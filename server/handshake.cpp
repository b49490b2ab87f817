#include "server/handshake.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <optional>

#include "server/origin.h"

namespace quillmar::server {

namespace http = boost::beast::http;

namespace {

bool has_token(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list)) {
    if (boost::beast::iequals(t, token)) return true;
  }
  return false;
}

Handshake invalid(std::string why) {
  Handshake h;
  h.outcome = Handshake::Outcome::kInvalid;
  h.error = "WebSocket protocol error: " + std::move(why);
  return h;
}

}  // namespace

Handshake evaluate_handshake(std::string_view received) {
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(kMaxHandshakeSize);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  if (ec == http::error::need_more) {
    if (received.size() >= kMaxHandshakeSize) {
      Handshake h;
      h.outcome = Handshake::Outcome::kInvalid;
      h.error = "HTTP format error: " + http::make_error_code(http::error::header_limit).message();
      return h;
    }
    return {};
  }
  if (ec) {
    Handshake h;
    h.outcome = Handshake::Outcome::kInvalid;
    h.error = "HTTP format error: " + ec.message();
    return h;
  }
  const auto& req = parser.get();

  // The order of these checks decides which fault a broken request is reported by.
  if (req.method() != http::verb::get) {
    return invalid("Unsupported HTTP method used - only GET is allowed");
  }
  if (req.version() < 11) return invalid("HTTP version must be 1.1 or higher");
  if (!has_token(req[http::field::connection], "upgrade")) {
    return invalid("No \"Connection: upgrade\" header");
  }
  if (!has_token(req[http::field::upgrade], "websocket")) {
    return invalid("No \"Upgrade: websocket\" header");
  }
  if (req[http::field::sec_websocket_version] != "13") {
    return invalid("No \"Sec-WebSocket-Version: 13\" header");
  }
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return invalid("No \"Sec-WebSocket-Key\" header");

  Handshake h;
  h.consumed = used;
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (check_origin(origin) == OriginDecision::kRefuse) {
    h.outcome = Handshake::Outcome::kRefuse;
    h.response = kForbiddenResponse;
    h.error = "HTTP error: 403 Forbidden";
    return h;
  }

  boost::beast::websocket::detail::sec_ws_accept_type accept_key;
  boost::beast::websocket::detail::make_sec_ws_accept(accept_key, key->value());
  h.outcome = Handshake::Outcome::kAccept;
  h.response =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Accept: ";
  h.response.append(accept_key.data(), accept_key.size());
  h.response.append("\r\n\r\n");
  return h;
}

}  // namespace quillmar::server
