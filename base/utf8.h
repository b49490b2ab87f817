// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF),
// and the lossy conversion and White_Space trimming applied to texts from the system.
// Pure: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::utf8 {

bool is_valid(std::string_view text);

// Bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// Valid UTF-8 without leading and trailing White_Space characters (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);

// `text` whole when it is at most `limit` bytes; else as many whole characters as fit in
// `limit` bytes, then "…" (U+2026). For texts an error repeats: a reply quotes a request
// at bounded length.
std::string clip(std::string_view text, std::size_t limit);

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
