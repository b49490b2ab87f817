#include "server/handshake.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <optional>

#include "base/diag.h"
#include "server/origin.h"
#include "server/ws_error.h"

namespace quillmar::server {

namespace http = boost::beast::http;

namespace {

// Finds one element of a comma-separated header, ignoring case: "keep-alive, Upgrade" holds
// "upgrade". A missing header reads as an empty list, so it gives false.
bool has_token(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list)) {
    if (boost::beast::iequals(t, token)) return true;
  }
  return false;
}

// A refused page's Origin, quoted, as the refusal's line names it: a developer sees which
// origin to add. It is cut short, since a client can make it as long as the handshake.
std::string refused_origin(std::optional<std::string_view> origin) {
  constexpr std::size_t kShown = 200;
  const std::string_view value = origin.value_or("");
  std::string text = " (Origin " + diag::quote(value.substr(0, kShown));
  if (value.size() > kShown) text.append("…");
  return text.append(")");
}

Handshake invalid(WsFault fault, std::string_view detail = {}) {
  Handshake h;
  h.outcome = Handshake::Outcome::kInvalid;
  h.error = ws_error(fault, detail).description;
  return h;
}

}  // namespace

HandshakeReader::HandshakeReader(std::span<const std::string> allowed_origins)
    : allowed_origins_(allowed_origins) {
  // With eager off, the parser stops at the end of the header, so parsed_ never runs into the
  // first frame's bytes.
  parser_.eager(false);
  parser_.header_limit(kMaxHandshakeSize);
}

Handshake evaluate_handshake(std::string_view received,
                             std::span<const std::string> allowed_origins) {
  return HandshakeReader(allowed_origins).evaluate(received);
}

Handshake HandshakeReader::evaluate(std::string_view received) {
  // The parser takes the request line as soon as it is complete, and wants only the
  // bytes after what it took.
  const std::string_view rest = received.substr(std::min(parsed_, received.size()));
  boost::system::error_code ec;
  parsed_ += parser_.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  if (ec == http::error::need_more) {
    if (received.size() < kMaxHandshakeSize) return {};
    ec = http::error::header_limit;
  }
  if (ec) return invalid(WsFault::kHttpFormat, ec.message());
  const auto& req = parser_.get();

  // The order of these checks decides which fault a broken request is reported by.
  if (req.method() != http::verb::get) return invalid(WsFault::kMethodNotGet);
  if (req.version() < 11) return invalid(WsFault::kHttpVersion);
  if (!has_token(req[http::field::connection], "upgrade")) {
    return invalid(WsFault::kNoConnectionUpgrade);
  }
  if (!has_token(req[http::field::upgrade], "websocket")) {
    return invalid(WsFault::kNoUpgradeWebSocket);
  }
  if (req[http::field::sec_websocket_version] != "13") return invalid(WsFault::kNoVersion13);
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return invalid(WsFault::kNoKey);

  Handshake h;
  h.consumed = parsed_;
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (check_origin(origin, allowed_origins_) == OriginDecision::kRefuse) {
    h.outcome = Handshake::Outcome::kRefuse;
    h.response = kForbiddenResponse;
    h.error = ws_error(WsFault::kForbiddenOrigin, refused_origin(origin)).description;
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
