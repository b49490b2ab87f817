// The update manifest served by the feed, and the choice of this platform's entry.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/error.h"
#include "updates/version.h"

namespace quillmar::updates {

struct PlatformEntry {
  std::string url;  // absolute
  std::string signature;
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct Manifest {
  Version version;  // leading "v" characters dropped
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date;  // seconds since 1970-01-01 UTC
  // With "platforms": its usable entries (object with an absolute "url" and a string
  // "signature"), keyed by platform; a repeated key keeps its last entry.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  // Without "platforms": the top-level "url" and "signature", for every platform.
  std::optional<PlatformEntry> everywhere;
};

// Reads the feed's JSON answer. Unknown members are ignored; a repeated member keeps its
// last value. Errors carry the JSON reader's text or the manifest rule that was broken.
std::expected<Manifest, Error> read_manifest(std::string_view body);

// The entry for the first of `keys` found, or the top-level one when there is no
// "platforms"; otherwise platforms_not_found(keys).
std::expected<PlatformEntry, Error> select_platform(const Manifest& manifest,
                                                    std::span<const std::string> keys);

// RFC 3339 date-time ("2024-05-01T12:00:00Z", "...T12:00:00.5+02:00") as seconds since
// 1970-01-01 UTC; the error is the reason.
std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text);

}  // namespace quillmar::updates
