// The opening handshake as a function of the bytes received so far: whether more are
// needed, and otherwise what to answer. No I/O.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::server {

inline constexpr std::size_t kMaxHandshakeSize = 16384;

struct Handshake {
  enum class Outcome {
    kNeedMore,  // the request's header is not complete yet
    kAccept,    // write `response` (101) and go on with frames
    kRefuse,    // write `response` (the 403 refusal), then close
    kInvalid,   // not a valid upgrade: write nothing, close
  };
  Outcome outcome = Outcome::kNeedMore;
  std::size_t consumed = 0;  // bytes of the request; what follows is the first frame
  std::string response;
  std::string error;  // why the connection ends (kRefuse, kInvalid)
};

// Reads one request as its bytes arrive. Each call gets every byte received so far, from
// the start of the request; the parser keeps its place between calls, so the request is
// searched and parsed once, however many reads it takes. Once the outcome is not
// kNeedMore, the reader is spent. One reader per connection, one thread at a time.
// allowed_origins (see origin.h) must outlive the reader; none: only non-browsers.
class HandshakeReader {
 public:
  explicit HandshakeReader(std::span<const std::string> allowed_origins = {});
  Handshake evaluate(std::string_view received);

 private:
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
  std::size_t parsed_ = 0;  // bytes of the request the parser has taken
  std::span<const std::string> allowed_origins_;
};

// The outcome for bytes received all at once. Pure; safe from any thread.
Handshake evaluate_handshake(std::string_view received,
                             std::span<const std::string> allowed_origins = {});

}  // namespace quillmar::server
