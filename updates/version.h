// Semantic versions (semver 2.0.0): strict parsing and precedence.
// Pure; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmar::updates {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, without the "-"; empty if none
  std::string build;  // dot-separated build metadata, without the "+"; empty if none

  // "1.2.3-beta.1+build.5"
  std::string to_string() const;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading "v", no spaces, no leading
// zeros in numbers. The error is a short reason, e.g. "invalid leading zero in minor
// version number".
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a release is greater than any of its
// pre-releases; identifiers compare numerically when numeric, numeric before
// alphanumeric, more identifiers greater); build metadata only breaks a tie.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
  return compare(a, b) == std::strong_ordering::equal;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

}  // namespace quillmar::updates
