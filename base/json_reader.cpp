/*
 * Steps through JSON text with one cursor, pos_, and builds, checks or discards values on the way.
 * walk() is the recursive core behind value(), shallow_value() and check_value(), and uses the
 * same container steps a caller can drive itself: begin(), then next_element() or next_key() with
 * colon(), then the matching end call. remaining_depth_ and first_ follow the open containers, so
 * these calls must pair up. skip_value() keeps its own container stack and touches neither. Faults
 * take their place from pos_ at the moment they are made, so the order of consuming and checking
 * decides the reported column.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_internal.h"
#include "base/json_scan.h"

namespace quillmar::json {

using internal::fail;
using internal::Fault;
using internal::Kind;
using internal::text_of;

// A new Fault needs a case here; without one its description comes out empty.
std::string internal::text_of(Fault fault) {
  switch (fault) {
    case Fault::kEofList:
      return "EOF while parsing a list";
    case Fault::kEofObject:
      return "EOF while parsing an object";
    case Fault::kEofString:
      return "EOF while parsing a string";
    case Fault::kEofValue:
      return "EOF while parsing a value";
    case Fault::kExpectedColon:
      return "expected `:`";
    case Fault::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Fault::kExpectedIdent:
      return "expected ident";
    case Fault::kExpectedValue:
      return "expected value";
    case Fault::kInvalidEscape:
      return "invalid escape";
    case Fault::kInvalidNumber:
      return "invalid number";
    case Fault::kNumberOutOfRange:
      return "number out of range";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kKeyMustBeAString:
      return "key must be a string";
    case Fault::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Fault::kTrailingComma:
      return "trailing comma";
    case Fault::kTrailingCharacters:
      return "trailing characters";
    case Fault::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Fault::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return {};
}

namespace {

// Returns -1 for a byte that is no hex digit; hex4() relies on the sign to tell.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which unicode_escape() ensures
// before calling. The leading byte carries the length and the top bits, each following byte six
// more: 0x20AC becomes E2 82 AC.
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

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader: positions and faults

Position Reader::position_at(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines =
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  // Caps instead of truncating, so a huge line or column does not wrap round to a small one.
  const auto clamp32 = [](std::size_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return Position{clamp32(static_cast<std::size_t>(lines) + 1), clamp32(index - line_start)};
}

Error Reader::error(std::string description) const {
  return Error{std::move(description), position_at(pos_)};
}

Error Reader::peek_error(std::string description) const {
  // Counts the unread byte as if it were consumed. At the end there is none, so the place is
  // capped at the text's length and equals error()'s.
  return Error{std::move(description), position_at(std::min(text_.size(), pos_ + 1))};
}

Error Reader::with_position(Error e) const {
  // A position set where the fault arose is more exact than the current one, so it is kept.
  if (!e.position) e.position = position_at(pos_);
  return e;
}

std::optional<char> Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Just the four whitespace characters JSON allows. They are consumed even when nothing
    // follows, so a fault at the end is placed after the trailing whitespace.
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

// `rest` is the word without its first letter, which the caller has consumed. A mismatching byte
// is consumed before it is compared, so "trux" fails at column 4; text that ends early is an EOF
// fault instead.
std::expected<void, Error> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofValue)));
    if (text_[pos_++] != expected) return fail(error(text_of(Fault::kExpectedIdent)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Reader: strings

std::expected<std::uint16_t, Error> Reader::hex4() {
  // pos_ never passes the end here, so the subtraction cannot wrap. With fewer than four bytes
  // left the cursor moves to the end, and the fault is placed there even if one of those bytes is
  // no hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error(text_of(Fault::kEofString)));
  }
  int n = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)]));
    valid = valid && v >= 0;
    // A bad digit's -1 is masked to 15, but `valid` is then false and n is discarded. All four
    // bytes are consumed before the check, so the column is the same whichever digit was bad.
    n = (n << 4) | (v & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail(error(text_of(Fault::kInvalidEscape)));
  return static_cast<std::uint16_t>(n);
}

std::expected<void, Error> Reader::unicode_escape(std::string* out, bool pair_surrogates) {
  auto first = hex4();
  if (!first) return fail(std::move(first.error()));
  // Skipping stops at the form: a surrogate is neither judged nor matched with the escape after
  // it, which string_body() then reads as an escape of its own.
  if (!pair_surrogates) return {};
  const std::uint16_t n1 = *first;
  // A trailing surrogate cannot come first; after this test, a value from 0xD800 to 0xDBFF is a
  // leading one and everything else is a complete character.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error(text_of(Fault::kLoneLeadingSurrogate)));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    if (out) push_utf8(*out, n1);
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
  if (out)
    push_utf8(*out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
  return {};
}

// Called with the backslash consumed. The byte after it is consumed before the switch, so an
// invalid escape is placed after that byte.
std::expected<void, Error> Reader::escape(std::string* out, bool pair_surrogates) {
  if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofString)));
  char decoded;
  switch (text_[pos_++]) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      return unicode_escape(out, pair_surrogates);
    default:
      return fail(error(text_of(Fault::kInvalidEscape)));
  }
  // Check and skip scans pass a null out: the escape is validated and nothing is stored.
  if (out) out->push_back(decoded);
  return {};
}

std::expected<Text, Error> Reader::string_body(StringScan scan) {
  const bool keep = scan == StringScan::kKeep;
  // `start` marks the beginning of the run not yet copied into `decoded`. Without escapes it stays
  // at the string's first byte, so the whole body can be returned as one view.
  std::size_t start = pos_;
  std::string decoded;
  bool escaped = false;
  for (;;) {
    // Jumps to the next byte that needs a decision. The code below takes a result equal to the
    // text's size as an unclosed string, and a byte that is neither quote nor backslash as a
    // control character.
    pos_ = find_special(text_, pos_);
    if (pos_ == text_.size()) return fail(error(text_of(Fault::kEofString)));
    const char c = text_[pos_++];
    if (c == '"') {
      if (!keep) return Text();
      // pos_ is already past the closing quote, so the run ends one byte before it.
      const std::string_view run = text_.substr(start, pos_ - 1 - start);
      if (!escaped) return Text::borrowed(run);
      decoded.append(run);
      // The reservation made at the first escape covers the rest of the text, which may be far
      // more than the string needs. Ten decoded bytes in a buffer of a million leave 999990
      // unused, above 10 + 4096, so the excess is given back before the Text holds on to it.
      if (decoded.capacity() - decoded.size() > decoded.size() + 4096) decoded.shrink_to_fit();
      return Text::owned(std::move(decoded));
    }
    if (c != '\\') {
      if (scan == StringScan::kSkip) --pos_;  // skip_value() names the character's own column
      return fail(error(text_of(Fault::kControlCharacter)));
    }
    if (keep) {
      // Decoding never lengthens a string, so the rest of the text bounds it: one
      // allocation, whose untouched pages cost nothing, instead of repeated regrowth.
      if (!escaped) decoded.reserve(text_.size() - start);
      // Copies the plain bytes before the backslash first, so that the decoded escape lands after
      // them.
      decoded.append(text_.substr(start, pos_ - 1 - start));
      escaped = true;
    }
    if (auto e = escape(keep ? &decoded : nullptr, scan != StringScan::kSkip); !e) {
      return fail(std::move(e.error()));
    }
    start = pos_;
  }
}

// ---------------------------------------------------------------------------------------
// Reader: containers

std::expected<void, Error> Reader::begin() {
  // Starting from 128, the 128th open container brings the count to 0 and is refused with its
  // bracket unread. A refused begin() adds no entry to first_, so it must not be matched by an end
  // call.
  if (--remaining_depth_ == 0) return fail(peek_error(text_of(Fault::kRecursionLimitExceeded)));
  ++pos_;
  first_.push_back(true);
  return {};
}

std::expected<bool, Error> Reader::next_element() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofList)));
  // The bracket is left unread for end_array() to consume.
  if (*c == ']') return false;
  // The first element has no comma before it, and its first byte is not judged here: "[,1]"
  // returns true, and reading the value then reports "expected value".
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail(peek_error(text_of(Fault::kExpectedListCommaOrEnd)));
  ++pos_;
  const auto d = peek();
  if (!d) return fail(peek_error(text_of(Fault::kEofValue)));
  // Catches "[1,]" here, where the comma is known, instead of letting the value read report a
  // plain "expected value".
  if (*d == ']') return fail(peek_error(text_of(Fault::kTrailingComma)));
  return true;
}

// Like next_element(), but true also means the key's opening quote is consumed, so the caller must
// go on with string_body(). Keeping the two apart lets walk() check a key without storing it.
std::expected<bool, Error> Reader::key_ahead() {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofObject)));
  if (*c == '}') return false;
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
  return true;
}

std::expected<std::optional<Text>, Error> Reader::next_key() {
  auto ahead = key_ahead();
  if (!ahead) return fail(std::move(ahead.error()));
  // An empty optional means the closing brace is ahead, unread; an empty key "" comes back as a
  // Text that is present but empty.
  if (!*ahead) return std::optional<Text>();
  auto key = string_body(StringScan::kKeep);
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
  // The level and the first_ entry are given back before anything can fail, so the bookkeeping
  // stays balanced when the container was left early or the text is broken.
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
    // Reached when the caller stopped before the end of the list. A bracket right after the comma
    // is a trailing comma; another element, or the end of the text, counts as trailing characters.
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
  // Unlike end_array(), the comma is not consumed and what follows it is not looked at: any comma
  // here is a trailing comma, placed at the comma itself.
  return fail(peek_error(text_of(*c == ',' ? Fault::kTrailingComma : Fault::kTrailingCharacters)));
}

// ---------------------------------------------------------------------------------------
// Reader: values

// value(), shallow_value() and check_value() take the same steps, so they report the
// same faults at the same places; they differ only in what they keep. A container's
// members are kept only when `into` is set and `whole`.
std::expected<void, Error> Reader::walk(Value::Impl* into, bool whole) {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      // `c` is a copy, so the letter can still be tested after the cursor moves on.
      ++pos_;
      const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
      if (auto r = ident(rest); !r) return r;
      if (into) {
        into->kind = *c == 'n' ? Kind::kNull : Kind::kBool;
        into->boolean = *c == 't';
      }
      return {};
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = *c != '-';
      // number() expects the cursor at the first digit. A lone "-" therefore fails there as an EOF
      // fault.
      if (!positive) ++pos_;
      auto n = number(positive);
      if (!n) return fail(std::move(n.error()));
      if (into) {
        into->kind = n->kind;
        into->number = *n;
      }
      return {};
    }
    case '"': {
      ++pos_;
      // Depends on `into` alone, not on `whole`, so shallow_value() still keeps a string's text.
      auto s = string_body(into ? StringScan::kKeep : StringScan::kCheck);
      if (!s) return fail(std::move(s.error()));
      if (!into) return {};
      into->kind = Kind::kString;
      into->text = std::move(*s);
      return {};
    }
    case '[': {
      if (auto b = begin(); !b) return b;
      // The kind is set even when members are not kept, which is what lets describe() name a
      // container read by shallow_value().
      if (into) into->kind = Kind::kArray;
      const bool keep = into && whole;
      for (;;) {
        auto more = next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (!keep) {
          // With a null target everything deeper is checked without storing. The recursion still
          // passes through begin(), so the depth limit holds for ignored values as well.
          if (auto r = walk(nullptr, false); !r) return r;
          continue;
        }
        Value element;
        // Filled before it is attached, because impl_ points to a const Impl. On a fault it is
        // dropped along with the partly built array.
        auto impl = std::make_shared<Value::Impl>();
        if (auto r = walk(impl.get(), true); !r) return r;
        element.impl_ = std::move(impl);
        into->array.push_back(std::move(element));
      }
      return end_array();
    }
    case '{': {
      if (auto b = begin(); !b) return b;
      if (into) into->kind = Kind::kObject;
      const bool keep = into && whole;
      for (;;) {
        if (!keep) {
          // The same sequence as the keeping branch below, key, colon, value, so the two report
          // the same faults in the same order.
          auto ahead = key_ahead();
          if (!ahead) return fail(std::move(ahead.error()));
          if (!*ahead) break;
          if (auto r = string_body(StringScan::kCheck); !r) return fail(std::move(r.error()));
          if (auto r = colon(); !r) return r;
          if (auto r = walk(nullptr, false); !r) return r;
          continue;
        }
        auto key = next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (auto r = colon(); !r) return r;
        Value member;
        auto impl = std::make_shared<Value::Impl>();
        if (auto r = walk(impl.get(), true); !r) return r;
        member.impl_ = std::move(impl);
        // The view is taken before the key is moved. It stays valid afterwards because decoded
        // bytes sit in a buffer shared by the Text's copies, which `keys` then keeps alive. A key
        // without escapes points into the input and needs no owner.
        const std::string_view k = (*key)->view();
        if (!(*key)->is_view()) into->keys.push_back(std::move(**key));
        // Appended without looking for an equal key: duplicates stay in input order and find()
        // gives the first.
        into->object.emplace_back(k, std::move(member));
      }
      return end_object();
    }
    default:
      return fail(peek_error(text_of(Fault::kExpectedValue)));
  }
}

std::expected<Value, Error> Reader::value() {
  auto impl = std::make_shared<Value::Impl>();
  if (auto r = walk(impl.get(), true); !r) return fail(std::move(r.error()));
  Value v;
  v.impl_ = std::move(impl);
  return v;
}

std::expected<Value, Error> Reader::shallow_value() {
  auto impl = std::make_shared<Value::Impl>();
  // `whole` is false: scalars are filled in as value() does, while a container's members are
  // checked and dropped.
  if (auto r = walk(impl.get(), false); !r) return fail(std::move(r.error()));
  Value v;
  v.impl_ = std::move(impl);
  return v;
}

std::expected<void, Error> Reader::check_value() { return walk(nullptr, false); }

Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  // Looks at the byte under the cursor without skipping whitespace, which is why peek() must have
  // come first.
  switch (const int c = peek_or_null(); c) {
    case '[':
      found = internal::kFoundArray;
      break;
    case '{':
      found = internal::kFoundObject;
      break;
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '"':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto v = value();
      // The scalar's own fault replaces the type fault: where a string is wanted, "-x" is reported
      // as an invalid number.
      if (!v) return std::move(v.error());
      found = v->describe();
      break;
    }
    default:
      return peek_error(text_of(Fault::kExpectedValue));
  }
  // A scalar has been consumed by now and a container has not. With a string expected, "12" is
  // refused at column 2 and "[1]" at column 0.
  return with_position(Error{json::invalid_type(found, expected), std::nullopt});
}

std::expected<Text, Error> Reader::string(std::string_view expected) {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  // Whitespace is already skipped and the end ruled out, which is what invalid_type() needs.
  if (*c != '"') return fail(invalid_type(expected));
  ++pos_;
  return string_body(StringScan::kKeep);
}

std::expected<bool, Error> Reader::boolean(std::string_view expected) {
  const auto c = peek();
  if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
  // The first letter alone decides that a boolean is meant, so "trux" fails in ident() as
  // "expected ident" and not as a type fault.
  if (*c != 't' && *c != 'f') return fail(invalid_type(expected));
  ++pos_;
  if (auto r = ident(*c == 't' ? "rue" : "alse"); !r) return fail(std::move(r.error()));
  return *c == 't';
}

// Each turn of the outer loop reads a scalar or opens a container, closes what ends there, and
// reads the next key if the container is an object. For [{"a":1}], the first turn opens the array,
// the second stacks it, opens the object and reads "a", and the third reads 1 and closes both.
std::expected<void, Error> Reader::skip_value() {
  // The open containers live in `open` (innermost last) rather than on the call stack, so
  // nesting of any depth is safe. `enclosing` is the container whose next member is read.
  std::string open;
  // 0 stands for no container, which is the state at the top level.
  char enclosing = 0;
  for (;;) {
    const auto c = peek();
    if (!c) return fail(peek_error(text_of(Fault::kEofValue)));
    // Becomes the bracket of the container whose next member is sought. It stays 0 after a scalar,
    // whose container is then looked up below.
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
        // Consumes the sign and falls through, since skip_number() starts at the first digit just
        // as number() does.
        ++pos_;
        [[fallthrough]];
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto r = skip_number(); !r) return r;
        break;
      case '"':
        ++pos_;
        if (auto r = string_body(StringScan::kSkip); !r) return fail(std::move(r.error()));
        break;
      case '[':
      case '{':
        // The parent goes on the stack only now that a child opens inside it, so a flat list or
        // object never adds to `open`.
        if (enclosing != 0) open.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = *c;
        break;
      default:
        return fail(peek_error(text_of(Fault::kExpectedValue)));
    }

    // A comma may follow a finished value but not an opening bracket.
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
        // A scalar outside any container is the whole value.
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
        // A container just opened that does not close at once goes on to its first member. A wrong
        // byte is left for the next read: "[}" and "[,1]" are both refused as "expected value".
        if (!accept_comma) break;
        return fail(peek_error(text_of(frame == '[' ? Fault::kExpectedListCommaOrEnd
                                                    : Fault::kExpectedObjectCommaOrEnd)));
      }
      ++pos_;
      // The container just closed was the outermost, so the value is complete and the text after
      // it is left unread.
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      // The closed container was itself a member of its parent, so a comma may follow it.
      accept_comma = true;
    }

    // Runs after the opening brace as well as after a comma, so {"a":1,} is refused as "key must
    // be a string" and not as a trailing comma. An array has no such step: "[1,]" fails in the
    // next turn as "expected value".
    if (frame == '{') {
      const auto q = peek();
      if (!q) return fail(peek_error(text_of(Fault::kEofObject)));
      if (*q != '"') return fail(peek_error(text_of(Fault::kKeyMustBeAString)));
      ++pos_;
      if (auto r = string_body(StringScan::kSkip); !r) return fail(std::move(r.error()));
      const auto colon_byte = peek();
      if (!colon_byte) return fail(peek_error(text_of(Fault::kEofObject)));
      if (*colon_byte != ':') return fail(peek_error(text_of(Fault::kExpectedColon)));
      ++pos_;
    }
    // The next value read belongs to this container; if it is a scalar, this is where `frame`
    // comes from.
    enclosing = frame;
  }
}

}  // namespace quillmar::json
