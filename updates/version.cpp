/*
 * Turns version text into a Version and orders two of them. Parsing runs left to right over one
 * string_view, rest: each reader checks its piece, cuts it off the front and leaves the next
 * separator for parse_version to test. The first failure ends the parse with a text reason in
 * std::expected. Comparison works on the stored strings, splitting pre and build at dots again on
 * each call. No state is shared between calls.
 */
#include "updates/version.h"

#include <vector>

namespace quillmar::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty string gives false, so an empty part is not taken for a number.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::string describe_char(char c) { return std::string("unexpected character '") + c + "'"; }

// Reads one number at the front of `rest`; `what` is "major", "minor" or "patch".
std::expected<std::uint64_t, std::string> read_number(std::string_view& rest,
                                                      std::string_view what) {
  const std::string where = " while parsing " + std::string(what) + " version number";
  if (rest.empty()) return std::unexpected("unexpected end of input" + where);
  if (!is_digit(rest[0])) return std::unexpected(describe_char(rest[0]) + where);
  size_t len = 0;
  while (len < rest.size() && is_digit(rest[len])) ++len;
  // A lone "0" passes; "01" and "00" are refused.
  if (len > 1 && rest[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  for (size_t i = 0; i < len; ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(rest[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6
    // lowers the limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    }
    value = value * 10 + digit;
  }
  // Reached on success only, so a failed read leaves rest as it was.
  rest.remove_prefix(len);
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end). `numeric_rule`: numeric
// identifiers may not have leading zeros (pre-release, not build metadata).
std::expected<std::string, std::string> read_identifiers(std::string_view& rest, char stop,
                                                         std::string_view what, bool numeric_rule) {
  // A stop of 0 means no stop character: the rest of the input is taken, and a second '+' in build
  // metadata then fails the character check below.
  size_t end = stop ? rest.find(stop) : std::string_view::npos;
  std::string_view ids = rest.substr(0, end);
  // The stop character stays at the front of rest, where parse_version looks for it.
  rest.remove_prefix(ids.size());
  if (ids.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
  size_t start = 0;
  for (;;) {
    size_t dot = ids.find('.', start);
    // After a trailing dot, start equals ids.size(), which substr accepts and answers with an
    // empty view, so "beta." is refused below.
    std::string_view id = ids.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    for (char c : id) {
      if (!is_ident_char(c)) {
        return std::unexpected(describe_char(c) + " while parsing " + std::string(what));
      }
    }
    // With the rule on, "01" fails, but "0" and "01a" pass.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected("invalid leading zero in " + std::string(what));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(ids);
}

// The parts are views into s, so its characters must outlive the result. An empty s gives one
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric strings by value without overflow: strip leading zeros, then by length, then
// lexically; equal values with more leading zeros sort later so the order stays total.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    // Stops before the last character so that "000" becomes "0", not an empty string.
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // Without leading zeros, the longer number is the larger: "10" beats "9", which a plain text
  // compare would get wrong.
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  // "7" sorts before "007". Parsed pre-releases hold no such zeros, so for parsed versions this
  // matters in build metadata.
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  // false orders before true, so an empty a against a non-empty b gives less, and two empty
  // strings are equal.
  if (a.empty() || b.empty()) return b.empty() <=> a.empty();  // none sorts first
  auto pa = split_dots(a), pb = split_dots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = compare_numeric(pa[i], pb[i]);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = pa[i].compare(pb[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared parts are equal here, so "alpha" sorts before "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

// Does not validate the fields; for a parsed Version the result parses back to an equal one.
std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  auto major = read_number(rest, "major");
  if (!major) return std::unexpected(major.error());
  if (rest.empty() || rest[0] != '.') {
    return std::unexpected(rest.empty()
                               ? "unexpected end of input while parsing minor version number"
                               : describe_char(rest[0]) + " after major version number");
  }
  rest.remove_prefix(1);
  auto minor = read_number(rest, "minor");
  if (!minor) return std::unexpected(minor.error());
  if (rest.empty() || rest[0] != '.') {
    return std::unexpected(rest.empty()
                               ? "unexpected end of input while parsing patch version number"
                               : describe_char(rest[0]) + " after minor version number");
  }
  rest.remove_prefix(1);
  auto patch = read_number(rest, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    auto pre = read_identifiers(rest, '+', "pre-release identifier", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  // Must follow the pre-release step, which stops at '+'. In "1.2.3+a-b" the '-' is part of the
  // build metadata.
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    auto build = read_identifiers(rest, 0, "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (!rest.empty()) {
    return std::unexpected(describe_char(rest[0]) + " after patch version number");
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release is greater than any pre-release of it.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // operator== goes through here too, so "1.0.0+a" and "1.0.0+b" are not equal, and "1.0.0" sorts
  // before both.
  return compare_identifiers(a.build, b.build);
}

}  // namespace quillmar::updates
