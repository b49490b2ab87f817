// UTF-8 helpers with Rust's semantics (String::from_utf8_lossy, str::trim).
// Pure: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::utf8 {

bool is_valid(std::string_view bytes);

// Bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// Valid UTF-8 without leading and trailing White_Space characters (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text);

}  // namespace quillmar::utf8
