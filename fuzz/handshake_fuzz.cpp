// The opening handshake and the Origin policy on raw bytes.
#include "fuzz_target.h"
#include "server/handshake.h"
#include "server/origin.h"

using quillmar::server::Handshake;

// Hands the whole input to evaluate_handshake and checks what each outcome promises: more bytes
// are asked for only below the size limit, an invalid request has an error text but no response,
// and a refusal or acceptance has its own response and consumes no more than was given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = quillmar::server::evaluate_handshake(fuzz_text(data, size));
  switch (h.outcome) {
    case Handshake::Outcome::kNeedMore:
      FUZZ_CHECK(size < quillmar::server::kMaxHandshakeSize);
      break;
    case Handshake::Outcome::kInvalid:
      FUZZ_CHECK(h.response.empty() && !h.error.empty());
      break;
    case Handshake::Outcome::kRefuse:
      FUZZ_CHECK(h.response == quillmar::server::kForbiddenResponse);
      FUZZ_CHECK(h.consumed <= size);
      break;
    case Handshake::Outcome::kAccept:
      FUZZ_CHECK(h.response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
      FUZZ_CHECK(h.consumed <= size);
      break;
  }
  return 0;
}
