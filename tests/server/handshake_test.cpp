/*
 * Checks that feeding a handshake reader bit by bit agrees with evaluating the same bytes in one
 * call. The one-call result is the expected value; a fresh reader then sees growing prefixes until
 * it decides. Both are compared as text, so outcome, consumed count, error and response must all
 * match.
 */
#include "server/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::server {
namespace {

std::string show(const Handshake& h) {
  // Indexed by the enumerator's number, so the strings must stay in the order of Outcome's values.
  const char* outcomes[] = {"need more", "accept", "refuse", "invalid"};
  return std::string(outcomes[static_cast<int>(h.outcome)]) +
         " consumed=" + std::to_string(h.consumed) + " error=" + h.error +
         " response=" + h.response;
}

// Fed in pieces (a byte at a time, as the slowest peer sends it, or in larger runs), the
// reader reaches the outcome the whole request gets at once.
TEST(HandshakeReader, InPiecesGivesTheOutcomeOfTheWholeRequest) {
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const std::string requests[] = {
      upgrade + "\r\n",
      upgrade + "\r\n" + "\x81\x82 an eager first frame",
      upgrade + "Origin: http://localhost:3001\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "\x16\x03\x01 not http\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(kMaxHandshakeSize, 'x') + "\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const Handshake whole = evaluate_handshake(request);
    ASSERT_NE(whole.outcome, Handshake::Outcome::kNeedMore) << request;
    for (std::size_t piece : {1, 7, 40, 1000}) {
      HandshakeReader reader;
      Handshake h;
      // n is the length of the prefix, not of the new piece: with pieces of 7 the reader sees 7,
      // 14, then 21 bytes, each time from the start.
      for (std::size_t n = 0; h.outcome == Handshake::Outcome::kNeedMore && n < request.size();) {
        n = std::min(n + piece, request.size());
        h = reader.evaluate(std::string_view(request).substr(0, n));
      }
      EXPECT_EQ(show(h), show(whole)) << piece << "-byte pieces of " << request.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace quillmar::server
