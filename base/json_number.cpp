/*
 * Turns the digits at the reader's position into a Number, or just checks their form when the
 * value is being skipped. number() gathers integer digits in a 64-bit significand and
 * number_tail() settles on an exact integer or a double. On the way to a double, long_integer(),
 * decimal() and exponent() pass along a significand and a decimal exponent until from_parts()
 * scales them. The steps share the cursor pos_ and expect a leading '-' to be consumed already,
 * its effect carried in `positive`. describe() goes the other way and words a Number for type
 * faults.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/json_internal.h"

// Numbers: integers stay exact while they fit 64 bits; everything else becomes a double
// the way serde_json computes it (significand times a power of ten). Skipped numbers are
// checked for their form only.
namespace quillmar::json {

using internal::fail;
using internal::Fault;
using internal::is_digit;
using internal::Number;
using internal::text_of;

namespace {

// Two's-complement arithmetic for exponents: a text would need gigabytes of digits to
// wrap, but no text may cause undefined behaviour.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The sum is taken in 64 bits, where two 32-bit values cannot overflow, and then clamped, so a
// huge exponent stays huge and keeps its sign. For "0.01e-2147483647", -2 + -2147483647 becomes
// -2147483648, one above the true sum.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Powers of ten 1e0 ..= 1e308, each the double nearest to it.
const std::array<double, 309>& powers_of_ten() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe, which keeps the reader usable from any thread.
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

// Whether a * 10 + b would exceed max.
template <typename T>
bool overflows(T a, T b, T max) {
  // Compares against max / 10 and max % 10 so that a * 10 + b is never computed when it would
  // wrap. b must be a single digit. For 64 bits, a = 1844674407370955161 still takes a 5 but not a
  // 6.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// A float as found-value texts show it: the shortest digits that read back to the same
// double, in plain notation (never an exponent), with ".0" added when there is no point:
// 1.5, 100000.0, -0.0, 0.0000001.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit() rather than a comparison, because -0.0 < 0 is false and the minus sign would be
  // lost.
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) return out + "0.0";

  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back exactly. A
  // double needs at most 17 of them, so the buffer has ample room and the result needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int sci_exp = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over first.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), sci_exp);
  const auto length = static_cast<int>(digits.size());
  // Places the point by counting digits before it. 1.5 is "1.5e+00": digits "15", one before the
  // point. 100000 is "1e+05": digit "1", six before the point, so five zeros are appended.
  // 0.0000001 is "1e-07": int_digits is -6, so six zeros go between "0." and the "1".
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

}  // namespace

std::string internal::describe(const Number& n) {
  if (n.kind == Kind::kFloat) return "floating point `" + format_float(n.f) + "`";
  // `negative` tells which member holds the integer; the other one is still 0.
  return "integer `" + (n.negative ? std::to_string(n.i) : std::to_string(n.u)) + "`";
}

std::expected<Number, Error> Reader::number(bool positive) {
  if (pos_ >= text_.size()) return fail(error(text_of(Fault::kEofValue)));
  // The byte is consumed before it is judged, so a fault raised with error() counts it in the
  // column.
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone: "01" is refused at the 1, which is still unread, hence
    // peek_error().
    if (is_digit(peek_or_null())) return fail(peek_error(text_of(Fault::kInvalidNumber)));
    return number_tail(positive, 0);
  }
  if (first < '1' || first > '9') return fail(error(text_of(Fault::kInvalidNumber)));
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return number_tail(positive, significand);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The digit that no longer fits is left unread for long_integer(), which counts it as a power
    // of ten. "18446744073709551616" keeps 1844674407370955161 and becomes that times 10.
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      auto f = long_integer(positive, significand);
      if (!f) return fail(std::move(f.error()));
      return Number::floating(*f);
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
}

std::expected<Number, Error> Reader::number_tail(bool positive, std::uint64_t significand) {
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
  // 9223372036854775808 negates to the lowest i64 and stays an integer. One more wraps to a
  // positive value, and 0 stays 0, so both land here; the double keeps the sign of "-0".
  if (neg >= 0) return Number::floating(-static_cast<double>(significand));
  n.negative = true;
  n.i = neg;
  return n;
}

// exp_before_point counts integer digits that long_integer() left out of the significand, and is 0
// otherwise. Each fraction digit kept lowers the exponent by one: "12.5" gives significand 125 and
// exponent -1.
std::expected<double, Error> Reader::decimal(bool positive, std::uint64_t significand,
                                             std::int32_t exp_before_point) {
  ++pos_;  // '.'
  std::int32_t exp_after_point = 0;
  for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return decimal_overflow(positive, significand,
                              wrapping_add(exp_before_point, exp_after_point));
    }
    ++pos_;
    significand = significand * 10 + digit;
    exp_after_point = wrapping_add(exp_after_point, -1);
  }
  if (exp_after_point == 0) {
    // peek_byte() is used here because it returns -1 at the end of the text, while peek_or_null()
    // returns 0 both there and for a NUL byte. "1." at the end is thus an EOF fault, "1.x" an
    // invalid number.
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
    // The digit is already consumed, so an out-of-range fault is placed just after the digit that
    // overflowed, not after the whole exponent.
    if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
      return exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // exp is between 0 and the i32 maximum, so negating it cannot overflow. "1.25e3" arrives with
  // significand 125 and starting_exp -2, and leaves with exponent 1: 125 * 10 = 1250.
  const std::int32_t final_exp =
      positive_exp ? saturating_add(starting_exp, exp) : saturating_add(starting_exp, -exp);
  return from_parts(positive, significand, final_exp);
}

// The significand is frozen here. Further integer digits are dropped without rounding, but each
// still raises the exponent by one to keep the magnitude.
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

// Unlike integer digits in long_integer(), dropped fraction digits leave exp alone, since they lie
// below the last digit kept.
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
  // Only a nonzero significand with a huge positive exponent is out of range. Zero stays zero
  // under any exponent and a huge negative exponent underflows, so "0e99999999999" and
  // "1e-99999999999" both read as 0.0.
  if (!zero_significand && positive_exp) return fail(error(text_of(Fault::kNumberOutOfRange)));
  while (is_digit(peek_or_null())) ++pos_;
  return positive ? 0.0 : -0.0;
}

std::expected<double, Error> Reader::from_parts(bool positive, std::uint64_t significand,
                                                std::int32_t exp) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    // Widened to 64 bits before negating, because the lowest i32 has no positive counterpart.
    const std::int64_t magnitude = exp < 0 ? -std::int64_t{exp} : std::int64_t{exp};
    if (magnitude < static_cast<std::int64_t>(pow10.size())) {
      const double pow = pow10[static_cast<std::size_t>(magnitude)];
      if (exp >= 0) {
        f *= pow;
        // The table reaches 1e308, but the product may still be too large: 1e308 passes, 2e308
        // becomes infinite and is refused. Division below can only underflow, which is accepted.
        if (std::isinf(f)) return fail(error(text_of(Fault::kNumberOutOfRange)));
      } else {
        f /= pow;
      }
      break;
    }
    // Lets "0e400" be zero instead of out of range. It also ends the loop early for very negative
    // exponents: the significand is below 1.9e19, so two divisions by 1e308 already bring it to 0.
    if (f == 0.0) break;
    if (exp >= 0) return fail(error(text_of(Fault::kNumberOutOfRange)));
    // Scales in two steps when the exponent is beyond the table: 1234567890e-315 is divided by
    // 1e308, then by 1e7. exp is at most -309 here, so adding 308 keeps it negative.
    f /= 1e308;
    exp += 308;
  }
  return positive ? f : -f;
}

// Skipping numbers checks their form only; their size does not matter.
std::expected<void, Error> Reader::skip_number() {
  // The end of the text reads as 0 and so gives "invalid number", where number() reports an EOF
  // fault.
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
  // Needs one digit after the point, as decimal() does, but the end of the text is an invalid
  // number here too.
  if (!digits) return fail(peek_error(text_of(Fault::kInvalidNumber)));
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return skip_exponent();
  return {};
}

// The exponent's digits are never evaluated, so a skipped "1e99999999999" passes although number()
// would refuse it.
std::expected<void, Error> Reader::skip_exponent() {
  ++pos_;  // 'e' or 'E'
  if (const int c = peek_or_null(); c == '+' || c == '-') ++pos_;
  const int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : 0;
  if (!is_digit(first)) return fail(error(text_of(Fault::kInvalidNumber)));
  while (is_digit(peek_or_null())) ++pos_;
  return {};
}

}  // namespace quillmar::json
