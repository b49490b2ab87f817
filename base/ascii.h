// ASCII-only text helpers, for protocol words that are ASCII whatever the locale.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::ascii {

// Equal but for the case of A-Z; other bytes compare as they are.
inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace quillmar::ascii
