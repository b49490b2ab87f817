#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <ostream>
#include <utility>

#include "base/json_internal.h"

// Values, the found-value words of type faults, and the fault texts the callers compose.
namespace quillmar::json {

using internal::fail;
using internal::Kind;

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// {-1, 1} for a byte that does not start a valid sequence.
std::pair<std::int32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  // Through unsigned char, so that bytes from 0x80 up compare and mask as 128 to 255. The caller
  // must pass i below s.size().
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(s[j]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; min is the smallest code point that needs
    // this length. For C3 A9, cp starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the string counts as one invalid byte, which also keeps the
  // loop below inside s.
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t j = 1; j < len; ++j) {
    if ((byte(i + j) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (byte(i + j) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80, for example,
  // decodes to 0, below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Characters written as \u{..} in a quoted found value: controls, separators, format
// characters, private use and the common combining marks. (Marks of rarer scripts and
// unassigned code points are written as themselves.)
bool escaped_in_quote(std::int32_t c) {
  static constexpr std::pair<std::int32_t, std::int32_t> kRanges[] = {
      {0x7F, 0xA0},       {0xAD, 0xAD},        {0x300, 0x36F},     {0x483, 0x489},
      {0x591, 0x5BD},     {0x600, 0x605},      {0x610, 0x61A},     {0x61C, 0x61C},
      {0x64B, 0x65F},     {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},    {0x20D0, 0x20FF},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// A string as the found value of a type fault shows it: in double quotes, with quotes,
// backslashes and non-printing characters escaped; at most kQuotedLimit bytes of it.
std::string quote_found(std::string_view s) {
  std::string out = "\"";
  std::string piece;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = decode_utf8(s, i);
    piece.clear();
    switch (cp) {
      case '"':
        piece = "\\\"";
        break;
      case '\\':
        piece = "\\\\";
        break;
      case '\t':
        piece = "\\t";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\n':
        piece = "\\n";
        break;
      case 0:
        piece = "\\0";
        break;
      default:
        if (cp >= 0 && (cp < 0x20 || escaped_in_quote(cp))) {
          char buf[16];
          const auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
          piece = "\\u{";
          piece.append(buf, res.ptr);
          piece += "}";
        } else {
          piece.assign(s.substr(i, len));
        }
    }
    if (out.size() - 1 + piece.size() > kQuotedLimit) {
      out += "\u2026";
      break;
    }
    out += piece;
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

// found is a ready phrase such as describe returns: with "boolean `true`" and "a string" the text
// is "invalid type: boolean `true`, expected a string".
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
  // No owner is set, so the bytes behind s must outlive the view taken here.
  Text t;
  t.view_ = s;
  return t;
}

Text Text::owned(std::string s) {
  Text t;
  t.owner_ = std::make_shared<const std::string>(std::move(s));
  // The view must come from the string in its final place: a short string keeps its characters
  // inside the object, so a view of s taken before the move would not point at them.
  t.view_ = *t.owner_;
  return t;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view_; }

// ---------------------------------------------------------------------------------------
// Value

namespace {
// The accessors below return references, so a Value without impl_ needs empty objects that outlive
// the call.
const Array kEmptyArray;
const Object kEmptyObject;
const Text kEmptyText;
}  // namespace

bool Value::is_null() const { return !impl_ || impl_->kind == Kind::kNull; }
bool Value::is_string() const { return impl_ && impl_->kind == Kind::kString; }
bool Value::is_array() const { return impl_ && impl_->kind == Kind::kArray; }
bool Value::is_object() const { return impl_ && impl_->kind == Kind::kObject; }

std::string_view Value::as_string() const { return as_text().view(); }
// This and the two accessors below do not check the kind; a caller that needs to tell an empty
// string, array or object from another kind must ask is_string, is_array or is_object.
const Text& Value::as_text() const { return impl_ ? impl_->text : kEmptyText; }
const Array& Value::as_array() const { return impl_ ? impl_->array : kEmptyArray; }
const Object& Value::as_object() const { return impl_ ? impl_->object : kEmptyObject; }

std::optional<std::int64_t> Value::as_integer() const {
  if (!impl_ || impl_->kind != Kind::kInteger) return std::nullopt;
  const internal::Number& n = impl_->number;
  // The sign selects the member to read: i for negative numbers, u for the rest. A u of
  // 9223372036854775808, one past INT64_MAX, gives nullopt instead of wrapping to a negative
  // number.
  if (n.negative) return n.i;
  if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(n.u);
}

std::optional<bool> Value::as_bool() const {
  if (!impl_ || impl_->kind != Kind::kBool) return std::nullopt;
  return impl_->boolean;
}

const Value* Value::find(std::string_view key) const {
  // Also covers a missing impl_, which the loop dereferences. The search is linear and the first
  // match wins if a key occurs twice. The pointer refers into this value's storage, and a key
  // holding null gives a non-null pointer, unlike an absent key.
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : impl_->object) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Value::describe() const {
  switch (impl_ ? impl_->kind : Kind::kNull) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return impl_->boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
    case Kind::kFloat:
      return internal::describe(impl_->number);
    case Kind::kString:
      return "string " + quote_found(impl_->text.view());
    case Kind::kArray:
      return internal::kFoundArray;
    case Kind::kObject:
      return internal::kFoundObject;
  }
  return {};
}

std::expected<Value, Error> read(std::string_view text) {
  Reader reader(text);
  auto value = reader.value();
  if (!value) return value;
  // A fault from finish discards the value already read, so success means that both steps passed.
  if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
  return value;
}

}  // namespace quillmar::json
