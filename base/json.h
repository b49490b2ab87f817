// Our JSON reader and compact writer.
//
// The reader's fault descriptions are fixed texts ("expected value", "EOF while parsing
// an object", ...) followed by " at line L column C": L is the 1-based line and C the
// number of bytes consumed on that line when the reader stopped. Strings without escapes
// are read as views into the input, so the input must outlive every Value read from it.
// Nesting deeper than kMaxDepth is refused with "recursion limit exceeded".
//
// Everything here is pure: safe from any thread, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::json {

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
};

enum class Kind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string_view, Value>>;  // in input order, duplicates kept

// A read JSON value. Strings and keys are views: into the input where the text had no
// escapes, otherwise into storage owned by the top-level Value returned by read().
class Value {
 public:
  Value() = default;
  Kind kind() const;
  bool is_null() const;
  bool is_bool() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;
  bool is_number() const;

  bool as_bool() const;                // precondition: is_bool()
  std::string_view as_string() const;  // precondition: is_string()
  const Array& as_array() const;       // precondition: is_array()
  const Object& as_object() const;     // precondition: is_object()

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
