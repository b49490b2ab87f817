// What the JSON reader's source files share; not for use outside base/json*.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json.h"

namespace quillmar::json::internal {

// Every fixed fault text of the reader, written once (json_reader.cpp).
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

std::string text_of(Fault fault);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The kinds a value can have; Value keeps its own.
enum class Kind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject };

// A number as read: an integer kept exact while it fits 64 bits, otherwise a double.
struct Number {
  Kind kind = Kind::kInteger;
  bool negative = false;  // integer held in i rather than u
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

// The found-value words of containers in type faults.
inline constexpr char kFoundArray[] = "sequence";
inline constexpr char kFoundObject[] = "map";

// The found-value words of a number in type faults: integer `5`, floating point `1.5`.
std::string describe(const Number& n);

}  // namespace quillmar::json::internal

namespace quillmar::json {

// What a Value holds (json.cpp reads it, json_reader.cpp builds it).
struct Value::Impl {
  internal::Kind kind = internal::Kind::kNull;
  bool boolean = false;
  internal::Number number;
  Text text;
  Array array;
  Object object;
  std::vector<Text> keys;  // owners of the object's keys
};

}  // namespace quillmar::json
