// Every text the request policy answers the web app with in an Error reply, each written
// once (request_error.cpp), as ws_error.h does for the WebSocket layer. The print layer's
// own texts pass through unchanged (print/print_error.h). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::server {

enum class RequestFault {
  kMalformed,  // detail: the JSON reader's text
  kNotPaired,
  kInvalidCode,
  kLockedOut,
  kThrottled,
  kInvalidCopies,
  kInvalidMedia,
  kInvalidOnce,
  kInvalidScaling,
  kInvalidOrientation,
  kInvalidNonce,
  kNoProofKey,
  kInvalidRender,
};

// The fault's text, with its detail appended where it takes one.
std::string request_error(RequestFault fault, std::string_view detail = {});

}  // namespace quillmar::server
