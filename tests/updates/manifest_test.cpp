/*
 * Checks how update manifests are read, how a platform entry is picked from them and how their
 * dates are parsed. Table rows feed a text to the reader and compare one flat string, so a row
 * fixes either the complete result or the exact error wording. The selection tests go through
 * read_manifest() first, which means they also depend on which entries the reader keeps. Changing
 * an error message in the code under test therefore means changing the matching rows here.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

namespace quillmar::updates {
namespace {

// One line per manifest, so table rows can state the whole result.
std::string summary(const std::expected<Manifest, Error>& m) {
  // A failed read gives just its error text. Absent optional members add nothing, while a
  // platforms map that is present but empty still adds "; platforms", so the two cases stay
  // distinguishable.
  if (!m) return "error: " + m.error().text;
  std::string s = "version " + m->version.to_string();
  if (m->notes) s += "; notes " + *m->notes;
  if (m->pub_date) s += "; pub_date " + std::to_string(*m->pub_date);
  if (m->platforms) {
    s += "; platforms";
    for (const auto& [key, entry] : *m->platforms) {
      s += " " + key + "=" + entry.url + "|" + entry.signature;
    }
  }
  if (m->everywhere) s += "; everywhere " + m->everywhere->url + "|" + m->everywhere->signature;
  return s;
}

// The name becomes part of the gtest test name, so it must be unique in the table and made of
// letters, digits and underscores.
struct ManifestCase {
  std::string name;
  std::string body;
  std::string expected;
};

class ReadManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ReadManifestTest, Reads) {
  EXPECT_EQ(summary(read_manifest(GetParam().body)), GetParam().expected);
}

// A bare member without enclosing braces, so that rows can splice it in after other members; each
// row supplies its own braces and commas.
const std::string kPlatform =
    R"("platforms":{"linux-x86_64":{"url":"https://u/p.tar.gz","signature":"S"}})";

// The rows fix rules that are easy to break. Null counts as absent, both for notes and for
// platforms, but an empty platforms object is accepted and gives no entries. A platforms object
// hides the top-level url and signature. In UnusableEntriesDoNotCount a lacks a signature, b a
// url, c has a relative url, d is no object and e has a numeric url, so f alone remains. Repeated
// keys keep the last value at both levels. When url and signature are both missing, url is the one
// reported. CutShort fails at column 18, the length of its text.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadManifestTest,
    ::testing::Values(
        ManifestCase{"Platforms", R"({"version":"0.2.3",)" + kPlatform + "}",
                     "version 0.2.3; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"EveryField",
                     R"({"version":"0.2.3","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",)" +
                         kPlatform + "}",
                     "version 0.2.3; notes Fixes; pub_date 1714564800; platforms "
                     "linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"LeadingVIsDropped", R"({"version":"v0.2.3",)" + kPlatform + "}",
                     "version 0.2.3; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"EveryLeadingVIsDropped", R"({"version":"vvv1.0.0-rc.1",)" + kPlatform + "}",
                     "version 1.0.0-rc.1; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"NameInPlaceOfVersion", R"({"name":"v0.3.0",)" + kPlatform + "}",
                     "version 0.3.0; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"TopLevelUrlAndSignature",
                     R"({"version":"0.2.3","url":"https://u/all.tar.gz","signature":"T"})",
                     "version 0.2.3; everywhere https://u/all.tar.gz|T"},
        ManifestCase{"NullPlatformsFallsBackToTopLevel",
                     R"({"version":"0.2.3","platforms":null,"url":"https://u/a","signature":"T"})",
                     "version 0.2.3; everywhere https://u/a|T"},
        ManifestCase{"PlatformsWinOverTopLevel",
                     R"({"version":"0.2.3","url":"https://u/a","signature":"T",)" + kPlatform + "}",
                     "version 0.2.3; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"UnknownMembersAreIgnored",
                     R"({"version":"0.2.3","extra":[1,{"a":null}],"notes":null,)" + kPlatform + "}",
                     "version 0.2.3; platforms linux-x86_64=https://u/p.tar.gz|S"},
        ManifestCase{"UnusableEntriesDoNotCount",
                     R"({"version":"0.2.3","platforms":{"a":{"url":"https://u/a"},)"
                     R"("b":{"signature":"S"},"c":{"url":"relative/path","signature":"S"},)"
                     R"("d":"https://u/d","e":{"url":5,"signature":"S"},)"
                     R"("f":{"url":"https://u/f","signature":"F"}}})",
                     "version 0.2.3; platforms f=https://u/f|F"},
        ManifestCase{
            "RepeatedKeyKeepsTheLast",
            R"({"version":"0.1.0","version":"0.2.3","platforms":{)"
            R"("k":{"url":"https://u/1","signature":"1"},"k":{"url":"https://u/2","signature":"2"}}})",
            "version 0.2.3; platforms k=https://u/2|2"},
        ManifestCase{"EmptyPlatforms", R"({"version":"0.2.3","platforms":{}})",
                     "version 0.2.3; platforms"},
        ManifestCase{"MissingVersion", "{" + kPlatform + "}", "error: missing field `version`"},
        ManifestCase{"VersionNotAString", R"({"version":5,)" + kPlatform + "}",
                     "error: invalid type: integer `5`, expected a string"},
        ManifestCase{"VersionNotSemver", R"({"version":"0.2",)" + kPlatform + "}",
                     "error: unexpected end of input while parsing patch version number"},
        ManifestCase{"NotesNotAString", R"({"version":"0.2.3","notes":true,)" + kPlatform + "}",
                     "error: invalid type: boolean `true`, expected a string"},
        ManifestCase{"PubDateWithoutTime",
                     R"({"version":"0.2.3","pub_date":"2024-05-01",)" + kPlatform + "}",
                     "error: invalid value for `pub_date`: a character literal was not valid"},
        ManifestCase{"PubDateMonth13",
                     R"({"version":"0.2.3","pub_date":"2024-13-01T00:00:00Z",)" + kPlatform + "}",
                     "error: invalid value for `pub_date`: the 'month' component could not be "
                     "parsed"},
        ManifestCase{"PubDateNotAString",
                     R"({"version":"0.2.3","pub_date":1714564800,)" + kPlatform + "}",
                     "error: invalid type: integer `1714564800`, expected a string"},
        ManifestCase{"NoUrl", R"({"version":"0.2.3","signature":"T"})",
                     "error: the `url` field was not set on the updater response"},
        ManifestCase{"NullUrl", R"({"version":"0.2.3","url":null,"signature":"T"})",
                     "error: the `url` field was not set on the updater response"},
        ManifestCase{"NoSignature", R"({"version":"0.2.3","url":"https://u/a"})",
                     "error: the `signature` field was not set on the updater response"},
        ManifestCase{"NoUrlNorSignature", R"({"version":"0.2.3"})",
                     "error: the `url` field was not set on the updater response"},
        ManifestCase{"PlatformsNotAnObject", R"({"version":"0.2.3","platforms":[]})",
                     "error: invalid type: sequence, expected a map"},
        ManifestCase{"NotAnObject", R"(["0.2.3"])",
                     "error: invalid type: sequence, expected a map"},
        ManifestCase{"NotJson", "", "error: EOF while parsing a value at line 1 column 0"},
        ManifestCase{"CutShort", R"({"version":"0.2.3")",
                     "error: EOF while parsing an object at line 1 column 18"}),
    [](const auto& row) { return row.param.name; });

// Order is preference: the more specific key is tried first.
const std::vector<std::string> kKeys = {"linux-x86_64-app", "linux-x86_64"};

// Runs reading and selection in sequence and returns the chosen url or the reason for failure. The
// prefix marks a body that could not be read, so it cannot be mistaken for a selection error.
std::string selected(std::string_view body) {
  auto manifest = read_manifest(body);
  if (!manifest) return "manifest error: " + manifest.error().text;
  auto entry = select_platform(*manifest, kKeys);
  return entry ? entry->url : entry.error().text;
}

// The plain key is written first in the body, so the result shows that the order of kKeys decides
// and not the order in the manifest.
TEST(SelectPlatformTest, AppKeyComesFirst) {
  EXPECT_EQ(selected(R"({"version":"0.2.3","platforms":{)"
                     R"("linux-x86_64":{"url":"https://u/plain","signature":"S"},)"
                     R"("linux-x86_64-app":{"url":"https://u/app","signature":"S"}}})"),
            "https://u/app");
}

// The app entry has no signature, so the reader drops it. An unusable entry must not block the
// fallback: selection goes on to the plain key.
TEST(SelectPlatformTest, PlainKeyIsTheFallback) {
  EXPECT_EQ(selected(R"({"version":"0.2.3","platforms":{)"
                     R"("linux-x86_64-app":{"url":"https://u/app"},)"
                     R"("linux-x86_64":{"url":"https://u/plain","signature":"S"}}})"),
            "https://u/plain");
}

// Without a platforms object there is nothing to look the keys up in, and the top-level entry is
// returned whatever they are.
TEST(SelectPlatformTest, TopLevelEntryServesEveryPlatform) {
  EXPECT_EQ(selected(R"({"version":"0.2.3","url":"https://u/all","signature":"S"})"),
            "https://u/all");
}

// A map holding just a foreign platform and an empty map must give the same message, which lists
// the keys in the order they were tried.
TEST(SelectPlatformTest, NoEntryNamesTheKeysTried) {
  const std::string expected =
      "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
      "the response `platforms` object";
  EXPECT_EQ(selected(R"({"version":"0.2.3","platforms":{)"
                     R"("darwin-x86_64":{"url":"https://u/mac","signature":"S"}}})"),
            expected);
  EXPECT_EQ(selected(R"({"version":"0.2.3","platforms":{}})"), expected);
}

struct DateCase {
  std::string text;
  std::string expected;  // seconds, or the reason
};

class Rfc3339Test : public ::testing::TestWithParam<DateCase> {};

TEST_P(Rfc3339Test, ReadsOrExplains) {
  auto r = parse_rfc3339(GetParam().text);
  // Success and failure are both compared as text, so one expected column serves both. The rows
  // have no names and show up by index, hence the input is printed when one fails.
  EXPECT_EQ(r ? std::to_string(*r) : r.error(), GetParam().expected) << GetParam().text;
}

// Offsets are subtracted to reach UTC: 14:00+02:00 and 07:30-04:30 are both 12:00Z, 1714564800.
// Fractions of a second are dropped, and times before 1970 are negative. Second 60 passes at
// 23:59:60 on 2016-12-31, where it counts as second 59 (1483228799), but 12:00:60 is out of range.
// Errors come in two kinds: day 32 cannot be parsed as a component at all, whereas 29 February
// 2023 parses and then fails against its month. Lowercase t and z are accepted, a space in place
// of T is not.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Test,
    ::testing::Values(
        DateCase{"1970-01-01T00:00:00Z", "0"}, DateCase{"2024-05-01T12:00:00Z", "1714564800"},
        DateCase{"2024-05-01t12:00:00z", "1714564800"},
        DateCase{"2024-05-01T14:00:00+02:00", "1714564800"},
        DateCase{"2024-05-01T07:30:00-04:30", "1714564800"},
        DateCase{"2024-05-01T12:00:00.123456789Z", "1714564800"},
        DateCase{"2024-02-29T00:00:00Z", "1709164800"}, DateCase{"1969-12-31T23:59:59Z", "-1"},
        DateCase{"2016-12-31T23:59:60Z", "1483228799"},
        DateCase{"", "the 'year' component could not be parsed"},
        DateCase{"24-05-01T12:00:00Z", "the 'year' component could not be parsed"},
        DateCase{"2024/05/01T12:00:00Z", "a character literal was not valid"},
        DateCase{"2024-00-01T12:00:00Z", "the 'month' component could not be parsed"},
        DateCase{"2024-05-32T12:00:00Z", "the 'day' component could not be parsed"},
        DateCase{"2023-02-29T12:00:00Z",
                 "day must be in the range 1..=28 given values of other parameters"},
        DateCase{"2024-05-01 12:00:00Z", "a character literal was not valid"},
        DateCase{"2024-05-01T24:00:00Z", "the 'hour' component could not be parsed"},
        DateCase{"2024-05-01T12:60:00Z", "the 'minute' component could not be parsed"},
        DateCase{"2024-05-01T12:00:61Z", "the 'second' component could not be parsed"},
        DateCase{"2024-05-01T12:00:60Z", "second must be in the range 0..=59"},
        DateCase{"2024-05-01T12:00:00.Z", "the 'subsecond' component could not be parsed"},
        DateCase{"2024-05-01T12:00:00", "the 'offset hour' component could not be parsed"},
        DateCase{"2024-05-01T12:00:00+0200", "a character literal was not valid"},
        DateCase{"2024-05-01T12:00:00+24:00", "the 'offset hour' component could not be parsed"},
        DateCase{"2024-05-01T12:00:00+02:60", "the 'offset minute' component could not be parsed"},
        DateCase{"2024-05-01T12:00:00Z ",
                 "unexpected trailing characters; the end of input was expected"}));

}  // namespace
}  // namespace quillmar::updates
