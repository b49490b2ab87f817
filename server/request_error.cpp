/*
 * Builds the error texts of the request policy: a fixed text chosen by the fault, followed by
 * whatever detail the caller gives.
 */
#include "server/request_error.h"

namespace quillmar::server {

namespace {

// The views point at string literals, so they stay valid for the whole run. With no default case,
// a compiler can warn when a new fault has no text.
std::string_view text_of(RequestFault fault) {
  switch (fault) {
    case RequestFault::kMalformed:
      // Ends in a colon and a space because the detail follows directly.
      return "malformed request: ";
    case RequestFault::kNotPaired:
      return "not paired";
    case RequestFault::kInvalidCode:
      return "invalid pairing code";
    case RequestFault::kLockedOut:
      return "too many failed attempts \u2014 restart the Quillmar Agent for a new code";
    case RequestFault::kThrottled:
      return "too many failed attempts \u2014 try again later";
    case RequestFault::kInvalidCopies:
      return "invalid copies: expected an integer from 1 to 999";
    case RequestFault::kInvalidMedia:
      return "invalid media: expected a media name of 1 to 64 letters, digits, '.', '_' or '-'";
    case RequestFault::kInvalidOnce:
      return "invalid once: expected true or false";
    case RequestFault::kInvalidScaling:
      return "invalid scaling: expected one of auto, fit, fill or none";
    case RequestFault::kInvalidOrientation:
      return "invalid orientation: expected one of portrait, landscape, reverse-landscape or "
             "reverse-portrait";
    case RequestFault::kInvalidNonce:
      return "invalid nonce: expected 64 lowercase hexadecimal digits";
    case RequestFault::kNoProofKey:
      return "this agent has no proof key";
    case RequestFault::kInvalidRender:
      return "invalid render: expected auto or device";
  }
  // Reached only by a value outside the enumerators; the text is then empty.
  return {};
}

}  // namespace

// The detail is appended for whichever fault is given, with no separator: kMalformed with "x"
// gives "malformed request: x".
std::string request_error(RequestFault fault, std::string_view detail) {
  std::string out(text_of(fault));
  out.append(detail);
  return out;
}

}  // namespace quillmar::server
