#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quillmar::json {
namespace {

// Every fixed fault text of the reader, written once.
enum class Fault {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

std::string text_of(Fault fault) {
  switch (fault) {
    case Fault::kEofList: return "EOF while parsing a list";
    case Fault::kEofObject: return "EOF while parsing an object";
    case Fault::kEofString: return "EOF while parsing a string";
    case Fault::kEofValue: return "EOF while parsing a value";
    case Fault::kExpectedColon: return "expected `:`";
    case Fault::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Fault::kExpectedIdent: return "expected ident";
    case Fault::kExpectedValue: return "expected value";
    case Fault::kInvalidEscape: return "invalid escape";
    case Fault::kInvalidNumber: return "invalid number";
    case Fault::kNumberOutOfRange: return "number out of range";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kKeyMustBeAString: return "key must be a string";
    case Fault::kLoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Fault::kTrailingComma: return "trailing comma";
    case Fault::kTrailingCharacters: return "trailing characters";
    case Fault::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Fault::kRecursionLimitExceeded: return "recursion limit exceeded";
  }
  return {};
}

std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__x86_64__)
// Long plain runs (a whole document in base64) are skipped with the widest vectors the
// CPU has. Each returns a position at or after i before which every byte is plain; it
// stops early, without saying where, in a block that holds a special byte, and the exact
// loop of find_special takes over from there.
using SkipPlain = std::size_t (*)(const char* p, std::size_t i, std::size_t n);

std::size_t skip_plain_none(const char*, std::size_t i, std::size_t) { return i; }

__attribute__((target("avx2"))) inline __m256i avx2_specials(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
}

__attribute__((target("avx2"))) std::size_t skip_plain_avx2(const char* p, std::size_t i,
                                                            std::size_t n) {
  for (; i + 128 <= n; i += 128) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(avx2_specials(p + i), avx2_specials(p + i + 32)),
                        _mm256_or_si256(avx2_specials(p + i + 64), avx2_specials(p + i + 96)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  return i;
}

__attribute__((target("avx512f,avx512bw"))) inline __mmask64 avx512_specials(const char* at) {
  const __m512i v = _mm512_loadu_si512(at);
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
         _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
}

__attribute__((target("avx512f,avx512bw"))) std::size_t skip_plain_avx512(const char* p,
                                                                          std::size_t i,
                                                                          std::size_t n) {
  for (; i + 256 <= n; i += 256) {
    if ((avx512_specials(p + i) | avx512_specials(p + i + 64) | avx512_specials(p + i + 128) |
         avx512_specials(p + i + 192)) != 0) {
      break;
    }
  }
  return i;
}

SkipPlain skip_plain_for(detail::Scan scan) {
  switch (scan) {
    case detail::Scan::kAvx2:
      return skip_plain_avx2;
    case detail::Scan::kAvx512:
      return skip_plain_avx512;
    default:
      return skip_plain_none;
  }
}
#endif

detail::Scan best_scan() {
  using detail::Scan;
  static const Scan best = detail::scan_available(Scan::kAvx512) ? Scan::kAvx512
                           : detail::scan_available(Scan::kAvx2) ? Scan::kAvx2
                                                                 : Scan::kPortable;
  return best;
}

// Index of the first byte at or after `i` that ends a plain run of string bytes: '"', '\\'
// or a control character; text.size() when there is none. Strings carry whole documents
// in base64, so long runs are skipped with wide vectors, the rest 32 bytes a step.
std::size_t find_special(std::string_view text, std::size_t i, detail::Scan scan) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__x86_64__)
  if (n - i >= 1024) i = skip_plain_for(scan)(p, i, n);
#else
  static_cast<void>(scan);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  auto mask16 = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (i + 32 <= n) {
    const unsigned mask = mask16(p + i) | (mask16(p + i + 16) << 16);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  if (i + 16 <= n) {
    const unsigned mask = mask16(p + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  // Eight bytes a step: a byte is flagged when it is below 0x20 or equal to '"' or '\\'.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    const std::uint64_t quote = chunk ^ (kOnes * '"');
    const std::uint64_t backslash = chunk ^ (kOnes * '\\');
    const std::uint64_t found = ((chunk - kOnes * 0x20) & ~chunk) |
                                ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((found & kHighs) != 0) {
      // Flags may be false past the first true one: find the exact byte, if any.
      for (std::size_t j = i; j < i + 8; ++j) {
        if (is_special(static_cast<unsigned char>(p[j]))) return j;
      }
    }
    i += 8;
  }
#endif
  while (i < n && !is_special(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (n >> 6)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (n >> 12)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (n >> 18)));
    out.push_back(static_cast<char>(0x80 | ((n >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  }
}

// Two's-complement arithmetic for exponents: a text would need gigabytes of digits to
// wrap, but no text may cause undefined behaviour.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Powers of ten 1e0 ..= 1e308, each the double nearest to it.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int e = 0; e <= 308; ++e) {
      const std::string s = "1e" + std::to_string(e);
      // strtod: "1eN" has no radix character, so the locale cannot change it, and unlike
      // floating from_chars it is in every standard library we build with.
      t[static_cast<std::size_t>(e)] = std::strtod(s.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// A float as found-value texts show it: the shortest digits that read back to the same
// double, in plain notation (never an exponent), with ".0" added when there is no point:
// 1.5, 100000.0, -0.0, 0.0000001.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) return out + "0.0";

  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int sci_exp = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), sci_exp);
  const auto length = static_cast<int>(digits.size());
  const int int_digits = sci_exp + 1;  // digits before the point
  if (int_digits >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(int_digits - length), '0');
    out += ".0";
  } else if (int_digits > 0) {
    out += digits.substr(0, static_cast<std::size_t>(int_digits));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(int_digits));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-int_digits), '0');
    out += digits;
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// {-1, 1} for a byte that does not start a valid sequence.
std::pair<std::int32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t j = 1; j < len; ++j) {
    if ((byte(i + j) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(i + j) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Characters written as \u{..} in a quoted found value: controls, separators, format
// characters, private use and the common combining marks. (Marks of rarer scripts and
// unassigned code points are written as themselves.)
bool escaped_in_quote(std::int32_t c) {
  static constexpr std::pair<std::int32_t, std::int32_t> kRanges[] = {
      {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},
      {0x591, 0x5BD},     {0x600, 0x605},     {0x610, 0x61A},     {0x61C, 0x61C},
      {0x64B, 0x65F},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// A string as the found value of a type fault shows it: in double quotes, with quotes,
// backslashes and non-printing characters escaped.
std::string quote_found(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = decode_utf8(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp >= 0 && (cp < 0x20 || escaped_in_quote(cp))) {
          char buf[16];
          const auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors and texts

std::string Error::text() const {
  if (!position) return description;
  return description + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string missing_field(std::string_view field) {
  std::string s = "missing field `";
  s.append(field).append("`");
  return s;
}

std::string duplicate_field(std::string_view field) {
  std::string s = "duplicate field `";
  s.append(field).append("`");
  return s;
}

// ---------------------------------------------------------------------------------------
// Text

Text Text::borrowed(std::string_view s) {
  Text t;
  t.view_ = s;
  return t;
}

Text Text::owned(std::string s) {
  Text t;
  t.owner_ = std::make_shared<const std::string>(std::move(s));
  t.view_ = *t.owner_;
  return t;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view_; }

// ---------------------------------------------------------------------------------------
// Value

struct Value::Impl {
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool negative = false;  // integer held in i rather than u
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Text text;
  Array array;
  Object object;
  std::vector<Text> keys;  // owners of the object's keys
};

namespace {
const Array kEmptyArray;
const Object kEmptyObject;
const Text kEmptyText;
}  // namespace

Kind Value::kind() const { return impl_ ? impl_->kind : Kind::kNull; }
bool Value::is_null() const { return kind() == Kind::kNull; }
bool Value::is_bool() const { return kind() == Kind::kBool; }
bool Value::is_string() const { return kind() == Kind::kString; }
bool Value::is_array() const { return kind() == Kind::kArray; }
bool Value::is_object() const { return kind() == Kind::kObject; }
bool Value::is_number() const { return kind() == Kind::kInteger || kind() == Kind::kFloat; }

bool Value::as_bool() const { return impl_ && impl_->boolean; }
std::string_view Value::as_string() const { return as_text().view(); }
const Text& Value::as_text() const { return impl_ ? impl_->text : kEmptyText; }
const Array& Value::as_array() const { return impl_ ? impl_->array : kEmptyArray; }
const Object& Value::as_object() const { return impl_ ? impl_->object : kEmptyObject; }

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind() != Kind::kInteger) return std::nullopt;
  if (impl_->negative) return std::nullopt;
  return impl_->u;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind() != Kind::kInteger) return std::nullopt;
  if (impl_->negative) return impl_->i;
  if (impl_->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(impl_->u);
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::kFloat: return impl_->f;
    case Kind::kInteger:
      return impl_->negative ? static_cast<double>(impl_->i) : static_cast<double>(impl_->u);
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : impl_->object) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return impl_->boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
      return "integer `" + (impl_->negative ? std::to_string(impl_->i) : std::to_string(impl_->u)) +
             "`";
    case Kind::kFloat: return "floating point `" + format_float(impl_->f) + "`";
    case Kind::kString: return "string " + quote_found(impl_->text.view());
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return {};
}

std::expected<Value, Error> read(std::string_view text) {
  Reader reader(text);
  auto value = reader.value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
  return value;
}

// ---------------------------------------------------------------------------------------
// Reader: positions and faults

struct Reader::Number {
  Kind kind = Kind::kInteger;
  bool negative = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number floating(double d) {
    Number n;
    n.kind = Kind::kFloat;
    n.f = d;
    return n;
  }
};

Position Reader::position_at(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  const auto clamp32 = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return Position{clamp32(static_cast<std::size_t>(lines) + 1), clamp32(index - line_start)};
}

Error Reader::error(std::string description) const {
  return Error{std::move(description), position_at(pos_)};
}

Error Reader::peek_error(std::string description) const {
  return Error{std::move(description), position_at(std::min(text_.size(), pos_ + 1))};
}

Error Reader::with_position(Error e) const {
  if (!e.position) e.position = position_at(pos_);
  return e;
}

std::optional<char> Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

std::expected<char, Error> Reader::peek_value() {
  if (const auto c = peek()) return *c;
  return fail(peek_error(text_of(Fault::kEofValue)));
}

std::expected<void, Error> Reader::finish() {
  if (peek()) return fail(peek_error(text_of(Fault::kTrailingCharacters)));
  return {};
}

std::expected<void, Error> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofValue)));
    if (text_[pos_++] != expected) return fail(error(text_of(Fault::kExpectedIdent)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Reader: numbers. Integers stay exact while they fit 64 bits; everything else becomes a
// double the way serde_json computes it (significand times a power of ten).

namespace {
// Whether a * 10 + b would exceed max.
template <typename T>
bool overflows(T a, T b, T max) {
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}
}  // namespace

std::expected<Reader::Number, Error> Reader::number(bool positive) {
  if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofValue)));
  const char first = text_[pos_++];
  if (first == '0') {
    if (is_digit(peek_or_null())) return fail(peek_error(text_of(Fault::kInvalidNumber)));
    return number_tail(positive, 0);
  }
  if (first < '1' || first > '9') return fail(error(text_of(Fault::kInvalidNumber)));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return number_tail(positive, significand);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      auto f = long_integer(positive, significand);
      if (!f) return fail(std::move(f.error()));
      return Number::floating(*f);
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
}

std::expected<Reader::Number, Error> Reader::number_tail(bool positive, std::uint64_t significand) {
  const int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    auto f = c == '.' ? decimal(positive, significand, 0) : exponent(positive, significand, 0);
    if (!f) return fail(std::move(f.error()));
    return Number::floating(*f);
  }
  Number n;
  if (positive) {
    n.u = significand;
    return n;
  }
  // Negation in two's complement: "-0" and values below the i64 range become floats.
  const auto neg = static_cast<std::int64_t>(~significand + 1);
  if (neg >= 0) return Number::floating(-static_cast<double>(significand));
  n.negative = true;
  n.i = neg;
  return n;
}

std::expected<double, Error> Reader::decimal(bool positive, std::uint64_t significand,
                                             std::int32_t exp_before_point) {
  ++pos_;  // '.'
  std::int32_t exp_after_point = 0;
  for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return decimal_overflow(positive, significand, wrapping_add(exp_before_point, exp_after_point));
    }
    ++pos_;
    significand = significand * 10 + digit;
    exp_after_point = wrapping_add(exp_after_point, -1);
  }
  if (exp_after_point == 0) {
    return fail(peek_error(text_of(peek_byte() >= 0 ? Fault::kInvalidNumber : Fault::kEofValue)));
  }
  const std::int32_t exp = wrapping_add(exp_before_point, exp_after_point);
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return exponent(positive, significand, exp);
  return from_parts(positive, significand, exp);
}

std::expected<double, Error> Reader::exponent(bool positive, std::uint64_t significand,
                                              std::int32_t starting_exp) {
  ++pos_;  // 'e' or 'E'
  bool positive_exp = true;
  if (const int c = peek_or_null(); c == '+') {
    ++pos_;
  } else if (c == '-') {
    ++pos_;
    positive_exp = false;
  }
  if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofValue)));
  const char next = text_[pos_++];
  if (!is_digit(next)) return fail(error(text_of(Fault::kInvalidNumber)));
  std::int32_t exp = next - '0';
  for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    ++pos_;
    const std::int32_t digit = c - '0';
    if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
      return exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  const std::int32_t final_exp =
      positive_exp ? saturating_add(starting_exp, exp) : saturating_add(starting_exp, -exp);
  return from_parts(positive, significand, final_exp);
}

std::expected<double, Error> Reader::long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exp = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      ++pos_;
      exp = wrapping_add(exp, 1);
    } else if (c == '.') {
      return decimal(positive, significand, exp);
    } else if (c == 'e' || c == 'E') {
      return exponent(positive, significand, exp);
    } else {
      return from_parts(positive, significand, exp);
    }
  }
}

std::expected<double, Error> Reader::decimal_overflow(bool positive, std::uint64_t significand,
                                                      std::int32_t exp) {
  // Further digits cannot change the significand; they are read and dropped.
  while (is_digit(peek_or_null())) ++pos_;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return exponent(positive, significand, exp);
  return from_parts(positive, significand, exp);
}

std::expected<double, Error> Reader::exponent_overflow(bool positive, bool zero_significand,
                                                       bool positive_exp) {
  if (!zero_significand && positive_exp) return fail(error(text_of(Fault::kNumberOutOfRange)));
  while (is_digit(peek_or_null())) ++pos_;
  return positive ? 0.0 : -0.0;
}

std::expected<double, Error> Reader::from_parts(bool positive, std::uint64_t significand,
                                                std::int32_t exp) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    const std::int64_t magnitude = exp < 0 ? -std::int64_t{exp} : std::int64_t{exp};
    if (magnitude < static_cast<std::int64_t>(pow10.size())) {
      const double pow = pow10[static_cast<std::size_t>(magnitude)];
      if (exp >= 0) {
        f *= pow;
        if (std::isinf(f)) return fail(error(text_of(Fault::kNumberOutOfRange)));
      } else {
        f /= pow;
      }
      break;
    }
    if (f == 0.0) break;
    if (exp >= 0) return fail(error(text_of(Fault::kNumberOutOfRange)));
    f /= 1e308;
    exp += 308;
  }
  return positive ? f : -f;
}

// ---------------------------------------------------------------------------------------
// Reader: strings

std::expected<std::uint16_t, Error> Reader::hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error(text_of(Fault::kEofString)));
  }
  int n = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)]));
    valid = valid && v >= 0;
    n = (n << 4) | (v & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail(error(text_of(Fault::kInvalidEscape)));
  return static_cast<std::uint16_t>(n);
}

std::expected<void, Error> Reader::unicode_escape(std::string& out) {
  auto first = hex4();
  if (!first) return fail(std::move(first.error()));
  const std::uint16_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error(text_of(Fault::kLoneLeadingSurrogate)));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofString)));
    if (text_[pos_++] != expected) return fail(error(text_of(Fault::kUnexpectedEndOfHexEscape)));
  }
  auto second = hex4();
  if (!second) return fail(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(text_of(Fault::kLoneLeadingSurrogate)));
  push_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
  return {};
}

std::expected<void, Error> Reader::escape(std::string& out) {
  if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofString)));
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return unicode_escape(out);
    default: return fail(error(text_of(Fault::kInvalidEscape)));
  }
  return {};
}

std::expected<Text, Error> Reader::string_body() {
  std::size_t start = pos_;
  std::string decoded;
  bool escaped = false;
  for (;;) {
    pos_ = find_special(text_, pos_, best_scan());
    if (pos_ == text_.size()) return fail(error(text_of(Fault::kEofString)));
    const char c = text_[pos_];
    if (c == '"') {
      const std::string_view run = text_.substr(start, pos_ - start);
      ++pos_;
      if (!escaped) return Text::borrowed(run);
      decoded.append(run);
      if (decoded.capacity() - decoded.size() > decoded.size() + 4096) decoded.shrink_to_fit();
      return Text::owned(std::move(decoded));
    }
    if (c == '\\') {
      // Decoding never lengthens a string, so the rest of the text bounds it: one
      // allocation, whose untouched pages cost nothing, instead of repeated regrowth.
      if (!escaped) decoded.reserve(text_.size() - start);
      decoded.append(text_.substr(start, pos_ - start));
      escaped = true;
      ++pos_;
      if (auto e = escape(decoded); !e) return fail(std::move(e.error()));
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(error(text_of(Fault::kControlCharacter)));
  }
}

std::expected<void, Error> Reader::skip_string_body() {
  for (;;) {
    pos_ = find_special(text_, pos_, best_scan());
    if (pos_ == text_.size()) return fail(error(text_of(Fault::kEofString)));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return fail(error(text_of(Fault::kControlCharacter)));
    ++pos_;
    if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofString)));
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto h = hex4(); !h) return fail(std::move(h.error()));
        break;
      default: return fail(error(text_of(Fault::kInvalidEscape)));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reader: containers

std::expected<void, Error> Reader::begin() {
  if (--remaining_depth_ == 0) return fail(peek_error(text_of(Fault::kRecursionLimitExceeded)));
  ++pos_;
  first_.push_back(true);
  return {};
}

std::expected<bool, Error> Reader::next_element() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofList)));
  if (*c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail(peek_error(text_of(Fault::kExpectedListCommaOrEnd)));
  ++pos_;
  const auto d = peek();
  if (!d) return fail(peek_error(text_of(Fault::kEofValue)));
  if (*d == ']') return fail(peek_error(text_of(Fault::kTrailingComma)));
  return true;
}

std::expected<std::optional<Text>, Error> Reader::next_key() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofObject)));
  if (*c == '}') return std::optional<Text>();
  if (first_.back()) {
    first_.back() = false;
    if (*c != '"') return fail(peek_error(text_of(Fault::kKeyMustBeAString)));
  } else if (*c == ',') {
    ++pos_;
    const auto d = peek();
    if (!d) return fail(peek_error(text_of(Fault::kEofValue)));
    if (*d == '}') return fail(peek_error(text_of(Fault::kTrailingComma)));
    if (*d != '"') return fail(peek_error(text_of(Fault::kKeyMustBeAString)));
  } else {
    return fail(peek_error(text_of(Fault::kExpectedObjectCommaOrEnd)));
  }
  ++pos_;  // '"'
  auto key = string_body();
  if (!key) return fail(std::move(key.error()));
  return std::optional<Text>(std::move(*key));
}

std::expected<void, Error> Reader::colon() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofObject)));
  if (*c != ':') return fail(peek_error(text_of(Fault::kExpectedColon)));
  ++pos_;
  return {};
}

std::expected<void, Error> Reader::end_array() {
  ++remaining_depth_;
  first_.pop_back();
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofList)));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  if (*c == ',') {
    ++pos_;
    const auto d = peek();
    return fail(peek_error(text_of(d == ']' ? Fault::kTrailingComma : Fault::kTrailingCharacters)));
  }
  return fail(peek_error(text_of(Fault::kTrailingCharacters)));
}

std::expected<void, Error> Reader::end_object() {
  ++remaining_depth_;
  first_.pop_back();
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofObject)));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  return fail(peek_error(text_of(*c == ',' ? Fault::kTrailingComma : Fault::kTrailingCharacters)));
}

// ---------------------------------------------------------------------------------------
// Reader: values

std::expected<Value, Error> Reader::value() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  auto impl = std::make_shared<Value::Impl>();
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      ++pos_;
      const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
      if (auto r = ident(rest); !r) return fail(std::move(r.error()));
      impl->kind = *c == 'n' ? Kind::kNull : Kind::kBool;
      impl->boolean = *c == 't';
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *c != '-';
      if (!positive) ++pos_;
      auto n = number(positive);
      if (!n) return fail(std::move(n.error()));
      impl->kind = n->kind;
      impl->negative = n->negative;
      impl->u = n->u;
      impl->i = n->i;
      impl->f = n->f;
      break;
    }
    case '"': {
      ++pos_;
      auto s = string_body();
      if (!s) return fail(std::move(s.error()));
      impl->kind = Kind::kString;
      impl->text = std::move(*s);
      break;
    }
    case '[': {
      if (auto b = begin(); !b) return fail(std::move(b.error()));
      impl->kind = Kind::kArray;
      for (;;) {
        auto more = next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto element = value();
        if (!element) return element;
        impl->array.push_back(std::move(*element));
      }
      if (auto e = end_array(); !e) return fail(std::move(e.error()));
      break;
    }
    case '{': {
      if (auto b = begin(); !b) return fail(std::move(b.error()));
      impl->kind = Kind::kObject;
      for (;;) {
        auto key = next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (auto r = colon(); !r) return fail(std::move(r.error()));
        auto member = value();
        if (!member) return member;
        const std::string_view k = (*key)->view();
        if (!(*key)->is_view()) impl->keys.push_back(std::move(**key));
        impl->object.emplace_back(k, std::move(*member));
      }
      if (auto e = end_object(); !e) return fail(std::move(e.error()));
      break;
    }
    default: return fail(peek_error(text_of(Fault::kExpectedValue)));
  }
  Value v;
  v.impl_ = std::move(impl);
  return v;
}

Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (const int c = peek_or_null(); c) {
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case 'n': case 't': case 'f': case '-': case '"':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto v = value();
      if (!v) return std::move(v.error());
      found = v->describe();
      break;
    }
    default: return peek_error(text_of(Fault::kExpectedValue));
  }
  return with_position(Error{json::invalid_type(found, expected), std::nullopt});
}

std::expected<Text, Error> Reader::string(std::string_view expected) {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  if (*c != '"') return fail(invalid_type(expected));
  ++pos_;
  return string_body();
}

std::expected<bool, Error> Reader::boolean(std::string_view expected) {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  if (*c != 't' && *c != 'f') return fail(invalid_type(expected));
  ++pos_;
  if (auto r = ident(*c == 't' ? "rue" : "alse"); !r) return fail(std::move(r.error()));
  return *c == 't';
}

// Skipping numbers checks their form only; their size does not matter.
std::expected<void, Error> Reader::skip_number() {
  const int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (first == '0') {
    if (is_digit(peek_or_null())) return fail(peek_error(text_of(Fault::kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    return fail(error(text_of(Fault::kInvalidNumber)));
  }
  const int c = peek_or_null();
  if (c == '.') return skip_decimal();
  if (c == 'e' || c == 'E') return skip_exponent();
  return {};
}

std::expected<void, Error> Reader::skip_decimal() {
  ++pos_;  // '.'
  bool digits = false;
  while (is_digit(peek_or_null())) {
    ++pos_;
    digits = true;
  }
  if (!digits) return fail(peek_error(text_of(Fault::kInvalidNumber)));
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return skip_exponent();
  return {};
}

std::expected<void, Error> Reader::skip_exponent() {
  ++pos_;  // 'e' or 'E'
  if (const int c = peek_or_null(); c == '+' || c == '-') ++pos_;
  const int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (!is_digit(first)) return fail(error(text_of(Fault::kInvalidNumber)));
  while (is_digit(peek_or_null())) ++pos_;
  return {};
}

std::expected<void, Error> Reader::skip_value() {
  // The open containers live in `open` (innermost last) rather than on the call stack, so
  // nesting of any depth is safe. `enclosing` is the container whose next member is read.
  std::string open;
  char enclosing = 0;
  for (;;) {
    const auto c = peek();
    if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
    char frame = 0;
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        if (auto r = ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"); !r) {
          return fail(std::move(r.error()));
        }
        break;
      }
      case '-':
        ++pos_;
        [[fallthrough]];
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = skip_number(); !r) return r;
        break;
      case '"':
        ++pos_;
        if (auto r = skip_string_body(); !r) return r;
        break;
      case '[':
      case '{':
        if (enclosing != 0) open.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = *c;
        break;
      default: return fail(peek_error(text_of(Fault::kExpectedValue)));
    }

    bool accept_comma = false;
    if (frame == 0) {
      accept_comma = true;
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!open.empty()) {
        frame = open.back();
        open.pop_back();
      } else {
        return {};
      }
    }

    // Close every container that ends here, then step over the separator.
    for (;;) {
      const auto d = peek();
      if (!d) {
        return fail(peek_error(text_of(frame == '[' ? Fault::kEofList : Fault::kEofObject)));
      }
      if (*d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      const bool closes = (*d == ']' && frame == '[') || (*d == '}' && frame == '{');
      if (!closes) {
        if (!accept_comma) break;
        return fail(peek_error(text_of(frame == '[' ? Fault::kExpectedListCommaOrEnd
                                                    : Fault::kExpectedObjectCommaOrEnd)));
      }
      ++pos_;
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      const auto q = peek();
      if (!q) return fail(peek_error(text_of(Fault::kEofObject)));
      if (*q != '"') return fail(peek_error(text_of(Fault::kKeyMustBeAString)));
      ++pos_;
      if (auto r = skip_string_body(); !r) return r;
      const auto colon_byte = peek();
      if (!colon_byte) return fail(peek_error(text_of(Fault::kEofObject)));
      if (*colon_byte != ':') return fail(peek_error(text_of(Fault::kExpectedColon)));
      ++pos_;
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------------------
// Writer

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  for (;;) {
    const std::size_t i = find_special(s, start, best_scan());
    out.append(s.substr(start, i - start));
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = i + 1;
  }
  out.push_back('"');
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

namespace detail {

bool scan_available(Scan scan) {
  switch (scan) {
    case Scan::kPortable:
      return true;
#if defined(__x86_64__)
    case Scan::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Scan::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

std::size_t find_special_with(Scan scan, std::string_view text, std::size_t i) {
  return find_special(text, i, scan);
}

}  // namespace detail

}  // namespace quillmar::json
