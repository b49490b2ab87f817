/*
 * Turns the JSON of an update feed into a Manifest and picks the download for this machine from
 * it. read_manifest accepts two shapes: a `platforms` map, or one `url` and `signature` at the top
 * level that serve every platform. It fills either platforms or everywhere, never both, and
 * select_platform then reads whichever is set. Mistakes in top-level fields fail the whole
 * manifest, while an unusable platform entry is only left out. Dates go through a strict RFC 3339
 * parser that yields UTC seconds since 1970.
 */
#include "updates/manifest.h"

#include "base/json.h"
#include "updates/http.h"

namespace quillmar::updates {

namespace {

// The last member with this key: a repeated member keeps its last value.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : object.as_object()) {
    if (k == key) found = &v;
  }
  return found;
}

Error invalid_type(const json::Value& value, std::string_view expected) {
  return Error{json::invalid_type(value.describe(), expected)};
}

// A member that may be absent or null; otherwise it must be a string.
std::expected<std::optional<std::string>, Error> optional_string(const json::Value& object,
                                                                 std::string_view key) {
  // There are three outcomes: an error for a wrong type, an empty optional for an absent or null
  // member, and otherwise the string.
  const json::Value* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::string(v->as_string());
}

// Asks only whether the text parses with a scheme. Which scheme it is plays no part here; perform
// in http.cpp is what restricts transfers to https.
bool is_absolute_url(const std::string& url) { return url_scheme(url).has_value(); }

// Returns nothing instead of an error, so that one malformed platform does not block updates for
// the others.
std::optional<PlatformEntry> usable_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json::Value* url = member(entry, "url");
  const json::Value* signature = member(entry, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string()) return std::nullopt;
  PlatformEntry out{std::string(url->as_string()), std::string(signature->as_string())};
  if (!is_absolute_url(out.url)) return std::nullopt;
  return out;
}

// --- RFC 3339 -------------------------------------------------------------------------

std::string component(std::string_view name) {
  return "the '" + std::string(name) + "' component could not be parsed";
}
constexpr char kBadLiteral[] = "a character literal was not valid";

// Takes exactly count digits, so "7" is no valid month but "07" is. rest moves on only on success,
// but value may hold a partial number after a failure.
bool read_digits(std::string_view& rest, size_t count, int& value) {
  if (rest.size() < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    value = value * 10 + (rest[i] - '0');
  }
  rest.remove_prefix(count);
  return true;
}

// Takes one character out of the allowed set and leaves rest alone otherwise, so a caller can try
// this and then another form.
bool read_literal(std::string_view& rest, std::string_view allowed) {
  if (rest.empty() || allowed.find(rest[0]) == std::string_view::npos) return false;
  rest.remove_prefix(1);
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1 to 12, as it is used as an index; parse_rfc3339 checks that before it
  // calls.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // An era is 400 years. Division truncates toward zero, so negative years are shifted by 399
  // first to round down: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The day within the year that starts on 1 March, from 0. The 153 comes from the five months
  // March to July, whose lengths then repeat.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. For 2024-03-01, era is 5, yoe
  // 24, doy 0 and doe 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Reads from left to right and reports the first part that does not fit. Checks that need several
// parts together, the length of the month and the leap second, wait until the whole text has been
// read.
std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text) {
  std::string_view rest = text;
  int year, month, day, hour, minute, second;
  if (!read_digits(rest, 4, year)) return std::unexpected(component("year"));
  if (!read_literal(rest, "-")) return std::unexpected(kBadLiteral);
  if (!read_digits(rest, 2, month) || month < 1 || month > 12) {
    return std::unexpected(component("month"));
  }
  if (!read_literal(rest, "-")) return std::unexpected(kBadLiteral);
  if (!read_digits(rest, 2, day) || day < 1 || day > 31) return std::unexpected(component("day"));
  if (!read_literal(rest, "Tt")) return std::unexpected(kBadLiteral);
  if (!read_digits(rest, 2, hour) || hour > 23) return std::unexpected(component("hour"));
  if (!read_literal(rest, ":")) return std::unexpected(kBadLiteral);
  if (!read_digits(rest, 2, minute) || minute > 59) return std::unexpected(component("minute"));
  if (!read_literal(rest, ":")) return std::unexpected(kBadLiteral);
  // 60 is let through for now, since whether it is a leap second depends on the offset that
  // follows.
  if (!read_digits(rest, 2, second) || second > 60) return std::unexpected(component("second"));
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::unexpected(component("subsecond"));
    rest.remove_prefix(n);  // fractions are dropped: whole seconds are enough here
  }
  int offset_minutes = 0;
  if (read_literal(rest, "Zz")) {
    // UTC
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh, om;
    if (!read_digits(rest, 2, oh) || oh > 23) return std::unexpected(component("offset hour"));
    if (!read_literal(rest, ":")) return std::unexpected(kBadLiteral);
    if (!read_digits(rest, 2, om) || om > 59) return std::unexpected(component("offset minute"));
    // The sign is taken from its character and not from the hour, so -00:30 correctly becomes -30.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::unexpected(component("offset hour"));
  }
  if (!rest.empty()) {
    return std::unexpected("unexpected trailing characters; the end of input was expected");
  }
  // 2023-02-30 passes the earlier test against 31 and fails here with the range 1..=28.
  if (day > days_in_month(year, month)) {
    return std::unexpected(
        "day must be in the range 1..=" + std::to_string(days_in_month(year, month)) +
        " given values of other parameters");
  }
  std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00. local holds no seconds yet, so the division is exact.
  std::int64_t utc_minutes = local / 60 - offset_minutes;
  // 2017-01-01T01:59:60+02:00 is 23:59 in UTC, minute 1439, and is accepted. Adding 1440 before
  // the second remainder keeps the minute positive for dates before 1970.
  if (second == 60) {
    // A leap second is only valid as the last second of a UTC day.
    if ((utc_minutes % 1440 + 1440) % 1440 != 1439) {
      return std::unexpected("second must be in the range 0..=59");
    }
    // The result cannot express a leap second, so it counts as the second before it.
    second = 59;
  }
  return utc_minutes * 60 + second;
}

std::expected<Manifest, Error> read_manifest(std::string_view body) {
  auto doc = json::read(body);
  if (!doc) return std::unexpected(Error{doc.error().text()});
  const json::Value& root = *doc;
  if (!root.is_object()) return std::unexpected(invalid_type(root, "a map"));

  Manifest manifest;
  const json::Value* version = member(root, "version");
  // `name` counts only when `version` is absent. A `version` that is null or a number is an error
  // and does not fall back.
  if (!version) version = member(root, "name");
  if (!version) return std::unexpected(Error{json::missing_field("version")});
  if (!version->is_string()) return std::unexpected(invalid_type(*version, "a string"));
  // Leading v characters are dropped because a tag such as v1.2.3 is accepted as version 1.2.3.
  std::string_view version_text = version->as_string();
  while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
  auto parsed = parse_version(version_text);
  if (!parsed) return std::unexpected(Error{parsed.error()});
  manifest.version = std::move(*parsed);

  auto notes = optional_string(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(root, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date) {
    auto seconds = parse_rfc3339(**pub_date);
    if (!seconds) return std::unexpected(invalid_pub_date(seconds.error()));
    manifest.pub_date = *seconds;
  }

  const json::Value* platforms = member(root, "platforms");
  // A `platforms` map decides the shape even when it is empty or has no usable entry: the
  // top-level `url` and `signature` are then not read, and select_platform reports the platform as
  // not found.
  if (platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(invalid_type(*platforms, "a map"));
    std::vector<std::pair<std::string, PlatformEntry>> entries;
    for (const auto& [key, value] : platforms->as_object()) {
      // The earlier entry goes before the new one is judged, so a repeated key whose last value is
      // unusable leaves no entry, in line with member().
      std::erase_if(entries, [&](const auto& e) { return e.first == key; });
      if (auto entry = usable_entry(value))
        entries.emplace_back(std::string(key), std::move(*entry));
    }
    manifest.platforms = std::move(entries);
    return manifest;
  }

  auto url = optional_string(root, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(root, "signature");
  if (!signature) return std::unexpected(signature.error());
  // Types are checked first, then the presence and form of `url`, then the presence of
  // `signature`, which fixes the error reported when several are wrong.
  if (!*url) return std::unexpected(error(Fault::kUrlNotSet));
  if (auto scheme = url_scheme(**url); !scheme) {
    return std::unexpected(Error{"invalid value for `url`: " + scheme.error()});
  }
  if (!*signature) return std::unexpected(error(Fault::kSignatureNotSet));
  manifest.everywhere = PlatformEntry{std::move(**url), std::move(**signature)};
  return manifest;
}

// The entry is returned as a copy, so it does not depend on the manifest staying alive.
std::expected<PlatformEntry, Error> select_platform(const Manifest& manifest,
                                                    std::span<const std::string> keys) {
  if (manifest.everywhere) return *manifest.everywhere;
  if (manifest.platforms) {
    // The keys form the outer loop, so their order decides and not that of the feed: with keys a,
    // b and a feed listing b, a, the entry of a is chosen.
    for (const std::string& key : keys) {
      for (const auto& [k, entry] : *manifest.platforms) {
        if (k == key) return entry;
      }
    }
  }
  return std::unexpected(platforms_not_found(keys));
}

}  // namespace quillmar::updates
