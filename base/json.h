// Our JSON reader and compact writer.
//
// The reader's fault descriptions are fixed texts ("expected value", "EOF while parsing
// an object", ...) followed by " at line L column C": L is the 1-based line and C the
// number of bytes consumed on that line when the reader stopped. Strings without escapes
// are read as views into the input, so the input must outlive every Value and Text read
// from it. Nesting deeper than kMaxDepth is refused with "recursion limit exceeded".
//
// The texts and positions follow serde_json's (from_str) byte for byte: web pages and
// stored pairing files are read with exactly these descriptions.
//
// Everything here is pure: safe from any thread, no I/O.
//
// Sources: json.cpp (values, found-value words, field fault texts), json_reader.cpp (the
// reader's steps, strings, containers), json_number.cpp (number conversion), json_scan.cpp
// (the vector scan over string runs, shared with the writer), json_writer.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::json {

// Containers may nest kMaxDepth - 1 deep; the container that would make kMaxDepth is
// refused before it is entered.
inline constexpr int kMaxDepth = 128;

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string description;
  std::optional<Position> position;  // absent for faults found after the text was scanned

  // The description, with " at line L column C" when there is a position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Descriptions of faults in what a well-formed text holds, in the reader's wording.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// The most of a text a description repeats, in bytes as written (utf8::clip): a reply to
// a request never repeats the request at length. Names and values of a well-formed
// request fit.
inline constexpr std::size_t kQuotedLimit = 128;

// A string read from JSON text: a view into that text when the string had no escapes,
// otherwise the decoded bytes in a buffer that all copies share. Cheap to copy; a view
// is only valid while the text it was read from lives.
class Text {
 public:
  Text() = default;
  static Text borrowed(std::string_view s);
  static Text owned(std::string s);

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: used like a string_view
  std::string str() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }
  // True when the bytes live in the read text rather than in a buffer of their own.
  bool is_view() const { return owner_ == nullptr; }

  friend bool operator==(const Text& a, const Text& b) { return a.view_ == b.view_; }
  friend bool operator==(const Text& a, std::string_view b) { return a.view_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t);

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> owner_;
};

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string_view, Value>>;  // in input order, duplicates kept

namespace internal {
struct Number;
}

// A read JSON value. Strings and keys are views: into the input where the text had no
// escapes, otherwise into storage this Value (or the one it was read in) keeps alive.
class Value {
 public:
  Value() = default;
  bool is_null() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;

  std::string_view as_string() const;  // precondition: is_string()
  const Text& as_text() const;         // precondition: is_string()
  const Array& as_array() const;       // precondition: is_array()
  const Object& as_object() const;     // precondition: is_object()
  // The number when the value is an integer that fits 64 bits (1 and -3, not 1.0 or 1e0).
  std::optional<std::int64_t> as_integer() const;
  // The value when it is true or false.
  std::optional<bool> as_bool() const;

  // First member with this key, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  // The found-value words used in type faults: integer `5`, floating point `1.5`,
  // boolean `true`, string "x", null, map, sequence.
  std::string describe() const;

 private:
  friend class Reader;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Reads exactly one JSON value, optionally surrounded by whitespace.
std::expected<Value, Error> read(std::string_view text);

// Reads one JSON text step by step, the way a streaming deserialiser does: each step
// consumes what it reads and reports its faults with the place it stopped at, so faults
// come out in text order, mixed with the caller's own checks. Used where that order is
// part of the contract (the wire messages, the pairing file).
//
// Keeps a view of the text: the text must outlive the Reader and what it returns. Not
// shareable between threads; one Reader per text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace, then returns the next byte without consuming it; nullopt at the end.
  std::optional<char> peek();
  // peek() where a value must begin: the end of the text is "EOF while parsing a value".
  std::expected<char, Error> peek_value();
  // Consumes the byte peek() returned.
  void bump() { ++pos_; }

  // A fault after the bytes consumed so far (error), or at the byte peek() returned
  // (peek_error). with_position() gives a fault without a position the place error()
  // would use and leaves others alone.
  Error error(std::string description) const;
  Error peek_error(std::string description) const;
  Error with_position(Error e) const;

  // Any value, built whole; containers count against kMaxDepth.
  std::expected<Value, Error> value();
  // value() that builds nothing: the same faults at the same places and the same depth
  // limit, for values the caller ignores, so that memory does not grow with them.
  std::expected<void, Error> check_value();
  // value() for a scalar; a container is checked as check_value() does and comes back
  // empty, keeping only its kind (enough for describe()).
  std::expected<Value, Error> shallow_value();
  // A value that must be a string or a boolean. Anything else is read first (its own
  // syntax faults win) and refused with invalid_type(found, expected).
  std::expected<Text, Error> string(std::string_view expected);
  std::expected<bool, Error> boolean(std::string_view expected);
  // Discards any value the way a streaming deserialiser ignores one, checking less than
  // check_value(): not depth-limited (and not recursive), numbers checked for their form
  // only, surrogate escapes not paired up.
  std::expected<void, Error> skip_value();
  // Refuses the value ahead: scalars are read for the description, containers are not
  // entered. Precondition: peek() returned a byte.
  Error invalid_type(std::string_view expected);

  // Containers. begin() consumes the '[' or '{' that peek() returned and counts one level
  // of nesting. next_element() / next_key() step over separators and say whether another
  // element or key follows (next_key also reads the key); colon() steps over the ':'.
  // end_array() / end_object() give the level back and consume the closing bracket; call
  // them also after a failed visit of the container, as they move the place that
  // with_position() then reports.
  std::expected<void, Error> begin();
  std::expected<bool, Error> next_element();
  std::expected<std::optional<Text>, Error> next_key();
  std::expected<void, Error> colon();
  std::expected<void, Error> end_array();
  std::expected<void, Error> end_object();

  // Only whitespace may follow the value.
  std::expected<void, Error> finish();

 private:
  std::expected<internal::Number, Error> number(bool positive);
  std::expected<internal::Number, Error> number_tail(bool positive, std::uint64_t significand);
  std::expected<double, Error> decimal(bool positive, std::uint64_t significand, std::int32_t exp);
  std::expected<double, Error> exponent(bool positive, std::uint64_t significand, std::int32_t exp);
  std::expected<double, Error> long_integer(bool positive, std::uint64_t significand);
  std::expected<double, Error> decimal_overflow(bool positive, std::uint64_t significand,
                                                std::int32_t exp);
  std::expected<double, Error> exponent_overflow(bool positive, bool zero_significand,
                                                 bool positive_exp);
  std::expected<double, Error> from_parts(bool positive, std::uint64_t significand,
                                          std::int32_t exp);
  std::expected<void, Error> ident(std::string_view rest);
  // The one scan of a string's body (its opening quote consumed), up to and past its
  // closing quote. kKeep returns the string: a view into the text, or decoded when it
  // holds escapes. kCheck keeps nothing but checks as kKeep does, with the same faults at
  // the same places (for values the caller ignores); kSkip, for skip_value(), checks
  // escapes for their form only, surrogates not paired up, and places a control character's
  // fault at the character rather than after it. Both return an empty Text.
  enum class StringScan { kKeep, kCheck, kSkip };
  std::expected<Text, Error> string_body(StringScan scan);
  std::expected<void, Error> walk(Value::Impl* into, bool whole);
  std::expected<bool, Error> key_ahead();
  // Decodes one escape into *out, or only checks it when out is null; without
  // pair_surrogates a \u escape is checked for its four hex digits only.
  std::expected<void, Error> escape(std::string* out, bool pair_surrogates);
  std::expected<void, Error> unicode_escape(std::string* out, bool pair_surrogates);
  std::expected<std::uint16_t, Error> hex4();
  std::expected<void, Error> skip_number();
  std::expected<void, Error> skip_decimal();
  std::expected<void, Error> skip_exponent();
  Position position_at(std::size_t index) const;
  int peek_byte() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  int peek_or_null() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::vector<bool> first_;  // per open container: nothing read from it yet
};

// Compact writer: no spaces, standard escapes (\" \\ \b \f \n \r \t, other control
// characters as \u00xx), everything else, "/" and non-ASCII included, as itself.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& null();

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);

}  // namespace quillmar::json
