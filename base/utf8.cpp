#include "base/utf8.h"

#include <cstring>

namespace quillmar::utf8 {

namespace {

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A high bit marks a non-ASCII byte somewhere in the word; the byte loop below finds which, so
    // byte order does not matter.
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// --- lossy conversion and trimming ---

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence starting at s[i] and its length in *width; a
// sequence cut off by the end decodes as a non-character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* width) {
  auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  const char32_t lead = byte(0);
  if (lead < 0x80) {
    *width = 1;
    return lead;
  }
  const std::size_t need = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (i + need > s.size()) {
    *width = s.size() - i;
    // Not white space, so trimming stops here instead of reading past the end.
    return 0xffff;
  }
  if (lead < 0xe0) {
    *width = 2;
    return (lead & 0x1f) << 6 | (byte(1) & 0x3f);
  }
  if (lead < 0xf0) {
    *width = 3;
    // For example, E3 80 80 gives 3 << 12, which is U+3000.
    return (lead & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
  }
  *width = 4;
  return (lead & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
}

// The length of the valid sequence at s[i], or 0 with *skip set to the length of the
// maximal invalid subsequence there (Unicode table 3-7; the W3C/WHATWG replacement rule).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* skip) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    width = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    width = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    width = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  // k counts the bytes accepted so far, the lead included, so *skip is at least 1 and lossy()
  // always advances. E2 82 41 stops at k = 2: one replacement, then the 'A' is read afresh. ED A0
  // 80 fails at its second byte and gives three replacements.
  std::size_t k = 1;
  if (width != 0 && i + 1 < s.size()) {
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second >= low && second <= high) {
      k = 2;
      while (k < width && i + k < s.size() && is_continuation(static_cast<unsigned char>(s[i + k])))
        ++k;
    }
  }
  if (width != 0 && k == width) return width;
  *skip = k;
  return 0;
}

}  // namespace

// need_ is the number of continuation bytes still owed, lo_ to hi_ the range for the next one. E2
// 82 leaves need_ at 1, and AC at the start of the next piece completes the character. True means
// no error so far, not that the text is complete.
bool StreamValidator::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t n = piece.size();
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      i += ascii_prefix(p + i, n - i);
      if (i == n) break;
      unsigned char c = p[i++];
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;  // overlong
        if (c == 0xED) hi_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;  // overlong
        if (c == 0xF4) hi_ = 0x8F;  // above U+10FFFF
      } else {
        return false;
      }
    } else {
      unsigned char c = p[i++];
      if (c < lo_ || c > hi_) return false;
      // Only the second byte can have a narrowed range; later ones may be anything from 80 to BF.
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
  }
  return true;
}

bool is_valid(std::string_view text) {
  StreamValidator v;
  return v.feed(text) && v.finish();
}

std::string lossy(std::string_view s) {
  std::string out;
  // Only a first guess: a replacement takes three bytes, even for a single bad one.
  out.reserve(s.size());
  std::size_t skip = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t width = sequence_at(s, i, &skip);
    if (width != 0) {
      out.append(s.substr(i, width));
      i += width;
    } else {
      out.append(kReplacement);
      i += skip;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, &width))) s.remove_prefix(width);
  // Steps back to a lead byte so that the last character is decoded whole: with E3 80 80 at the
  // end, all three bytes go at once.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_white_space(decode_at(s, start, &width))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace quillmar::utf8
