// The opening handshake as a pure function of the bytes received so far: whether more
// are needed, and otherwise what to answer. No I/O; safe from any thread.
#pragma once

#include <cstddef>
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

Handshake evaluate_handshake(std::string_view received);

}  // namespace quillmar::server
