// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmar::utf8 {

bool is_valid(std::string_view text);

// Validates a text that arrives in pieces (WebSocket fragments): a sequence may be
// split across pieces. feed() returns false at the first invalid byte; finish() returns
// false when the text ends inside a sequence.
class StreamValidator {
 public:
  bool feed(std::string_view piece);
  bool finish() const { return need_ == 0; }

 private:
  std::uint32_t need_ = 0;  // continuation bytes still expected
  std::uint8_t lo_ = 0x80;  // allowed range of the next continuation byte
  std::uint8_t hi_ = 0xBF;
};

}  // namespace quillmar::utf8
