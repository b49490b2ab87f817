/*
 * Pins down the version parser and the ordering that decides whether an offer is newer. Parsing is
 * checked by turning a result back into text or by comparing the exact error; ordering is checked
 * on pairs in both directions. The rules follow semver 2.0, except that build metadata also takes
 * part in the order here.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace quillmar::updates {
namespace {

struct ParseCase {
  std::string text;
  std::string expected;  // to_string() of the result, or the error
};

class VersionParseTest : public ::testing::TestWithParam<ParseCase> {};

// A version that parses must print exactly as it was written, so pre-release and build parts have
// to survive the round trip. The input is added to a failure because the rows carry no names.
TEST_P(VersionParseTest, ReadsOrExplains) {
  auto v = parse_version(GetParam().text);
  EXPECT_EQ(v ? v->to_string() : v.error(), GetParam().expected) << GetParam().text;
}

// Errors name the part being read when parsing stopped; "1.2" and "1.2." both end while the patch
// number is expected. Numbers are unsigned 64-bit: 18446744073709551615 is the largest accepted,
// and one more is reported as overflow instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionParseTest,
    ::testing::Values(
        ParseCase{"0.2.2", "0.2.2"}, ParseCase{"10.20.30", "10.20.30"},
        ParseCase{"0.3.0-beta.1", "0.3.0-beta.1"}, ParseCase{"1.0.0-alpha+001", "1.0.0-alpha+001"},
        ParseCase{"1.0.0+20130313144700", "1.0.0+20130313144700"},
        ParseCase{"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
        ParseCase{"18446744073709551615.0.0", "18446744073709551615.0.0"},
        ParseCase{"", "empty string, expected a semver version"},
        ParseCase{"1", "unexpected end of input while parsing minor version number"},
        ParseCase{"1.2", "unexpected end of input while parsing patch version number"},
        ParseCase{"1.2.", "unexpected end of input while parsing patch version number"},
        ParseCase{"v1.2.3", "unexpected character 'v' while parsing major version number"},
        ParseCase{"01.2.3", "invalid leading zero in major version number"},
        ParseCase{"1.02.3", "invalid leading zero in minor version number"},
        ParseCase{"1.2.03", "invalid leading zero in patch version number"},
        ParseCase{"1.2.3.4", "unexpected character '.' after patch version number"},
        ParseCase{"1.2.3 ", "unexpected character ' ' after patch version number"},
        ParseCase{"1x.2.3", "unexpected character 'x' after major version number"},
        ParseCase{"1.2.3-", "empty identifier segment in pre-release identifier"},
        ParseCase{"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        ParseCase{"1.2.3-01", "invalid leading zero in pre-release identifier"},
        ParseCase{"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
        ParseCase{"1.2.3+", "empty identifier segment in build metadata"},
        ParseCase{"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
        ParseCase{"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"}));

// The rule on leading zeros concerns purely numeric pre-release identifiers. "0a" contains a
// letter and passes, "00" is a number and fails, and "001" passes as build metadata.
TEST(VersionParseTest, LeadingZerosAreAllowedInBuildMetadataOnly) {
  EXPECT_TRUE(parse_version("1.0.0+001"));
  EXPECT_TRUE(parse_version("1.0.0-0a"));
  EXPECT_FALSE(parse_version("1.0.0-00"));
}

// In each pair the first version must sort strictly below the second. Numeric identifiers compare
// by value, so beta.2 comes before beta.11, although text order would reverse them. The pair with
// 20 and 21 digits exceeds 64 bits, so such identifiers cannot be compared by converting them to a
// 64-bit integer.
struct OrderCase {
  std::string lower;
  std::string higher;
};

class VersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrderTest, LowerPrecedesHigher) {
  auto lower = parse_version(GetParam().lower);
  auto higher = parse_version(GetParam().higher);
  // Both must have parsed before they are dereferenced below; a failed ASSERT ends the test at
  // this point.
  ASSERT_TRUE(lower && higher);
  // Checking less-than, greater-than and inequality together catches operators that disagree with
  // one another, such as a tie in the order for versions that are not equal.
  EXPECT_LT(*lower, *higher);
  EXPECT_GT(*higher, *lower);
  EXPECT_NE(*lower, *higher);
}

// The chain from semver 2.0's section 11, plus the cases the updater meets.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(
        OrderCase{"0.2.2", "0.2.3"}, OrderCase{"0.2.2", "0.3.0"}, OrderCase{"0.9.9", "1.0.0"},
        OrderCase{"1.9.0", "1.10.0"}, OrderCase{"1.10.0", "1.11.0"},
        OrderCase{"0.2.2", "0.3.0-beta.1"}, OrderCase{"0.2.2-beta.1", "0.2.2"},
        OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"}, OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        OrderCase{"1.0.0-alpha.beta", "1.0.0-beta"}, OrderCase{"1.0.0-beta", "1.0.0-beta.2"},
        OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"}, OrderCase{"1.0.0-beta.11", "1.0.0-rc.1"},
        OrderCase{"1.0.0-rc.1", "1.0.0"}, OrderCase{"1.0.0-1", "1.0.0-a"},
        OrderCase{"1.0.0-A", "1.0.0-a"},
        OrderCase{"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
        // Build metadata only breaks a tie.
        OrderCase{"0.2.2", "0.2.2+build.1"}, OrderCase{"0.2.2+build.2", "0.2.2+build.10"},
        OrderCase{"0.2.2+zzz", "0.2.3"}));

// Two separately parsed copies must compare equal. The second pair carries pre-release and build
// parts, so those must compare by content as well.
TEST(VersionOrderTest, EqualVersions) {
  EXPECT_EQ(*parse_version("0.2.2"), *parse_version("0.2.2"));
  EXPECT_EQ(*parse_version("1.0.0-rc.1+b"), *parse_version("1.0.0-rc.1+b"));
}

}  // namespace
}  // namespace quillmar::updates
