/*
 * Checks that a release signature's comment really speaks for the package on offer. A table passes
 * comments to check_signed_release with a fixed offer of 0.2.3 over a running 0.2.2 and compares
 * the exact result text. Separate tests cover an offer that is not newer than the running version
 * and the file name built from version and platform.
 */
#include "updates/signed_release.h"

#include <gtest/gtest.h>

namespace quillmar::updates {
namespace {

struct ClaimCase {
  const char* name;
  const char* comment;
  // One string covers both outcomes, so a row can state success or the exact failure.
  const char* expected;  // "ok" or the error text
};

class SignedReleaseTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(SignedReleaseTest, ComparesTheSignedFieldsWithTheOffer) {
  const ClaimCase& c = GetParam();
  // The offered version comes before the running one; swapping them would make the offer look
  // older. The parsed versions are dereferenced unchecked, which is fine for these valid literals.
  auto result = check_signed_release(c.comment, *parse_version("0.2.3"), *parse_version("0.2.2"),
                                     "quillmar-agent-0.2.3-linux-x86_64.tar.gz");
  EXPECT_EQ(result ? std::string("ok") : result.error().text, c.expected);
}

constexpr char kPrefix[] = "The signature does not name this package: ";

// Needs static lifetime because its table row keeps only the c_str() pointer, which is read when
// the test runs.
const std::string kOtherVersion =
    std::string(kPrefix) + "its version \"0.2.1\" is not the offered 0.2.3";

// Fields are split at spaces or tabs, may come in any order, and unknown keys are skipped. A key
// must match in full, so "myversion" is no version. The version is checked before the file: the
// 0.2.1 row has both wrong and reports the version.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedReleaseTest,
    ::testing::Values(
        ClaimCase{"AsScriptsReleaseWritesIt",
                  "file:quillmar-agent-0.2.3-linux-x86_64.tar.gz version:0.2.3", "ok"},
        ClaimCase{
            "TabsAndOtherKeys",
            "timestamp:1\tversion:0.2.3\tfile:quillmar-agent-0.2.3-linux-x86_64.tar.gz\thashed",
            "ok"},
        ClaimCase{"OlderPackageOfferedAsNew",
                  "file:quillmar-agent-0.2.1-linux-x86_64.tar.gz version:0.2.1",
                  kOtherVersion.c_str()},
        ClaimCase{"NoVersion", "file:quillmar-agent-0.2.3-linux-x86_64.tar.gz",
                  "The signature does not name this package: no version in its trusted comment"},
        ClaimCase{"EmptyVersion", "version: file:quillmar-agent-0.2.3-linux-x86_64.tar.gz",
                  "The signature does not name this package: its version \"\" is not the "
                  "offered 0.2.3"},
        ClaimCase{"VersionThatIsNoVersion",
                  "version:v0.2.3 file:quillmar-agent-0.2.3-linux-x86_64.tar.gz",
                  "The signature does not name this package: its version \"v0.2.3\" is not "
                  "the offered 0.2.3"},
        ClaimCase{"NoFile", "version:0.2.3",
                  "The signature does not name this package: no file in its trusted comment"},
        ClaimCase{"OtherPlatform", "file:quillmar-agent-0.2.3-linux-aarch64.tar.gz version:0.2.3",
                  "The signature does not name this package: its file "
                  "\"quillmar-agent-0.2.3-linux-aarch64.tar.gz\" is not "
                  "\"quillmar-agent-0.2.3-linux-x86_64.tar.gz\""},
        ClaimCase{"KeyOnlyAsAPrefix", "myversion:0.2.3 xfile:a",
                  "The signature does not name this package: no version in its trusted comment"},
        ClaimCase{"Empty", "",
                  "The signature does not name this package: no version in its trusted comment"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SignedRelease, TheOfferMustBeNewerThanTheRunningVersion) {
  // Comment and offer agree on 0.2.2 and on the file, so only the comparison with the running
  // version can fail. Equal is not enough; the offer must be strictly newer.
  auto result = check_signed_release("version:0.2.2 file:f", *parse_version("0.2.2"),
                                     *parse_version("0.2.2"), "f");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "The signature does not name this package: its version 0.2.2 is not newer than "
            "the running 0.2.2");
}

TEST(SignedRelease, PackageNameNamesVersionAndPlatform) {
  // The pre-release part stays in the name unchanged, followed by system and then architecture.
  EXPECT_EQ(package_name("1.5.0-beta.1", "linux", "aarch64"),
            "quillmar-agent-1.5.0-beta.1-linux-aarch64.tar.gz");
}

}  // namespace
}  // namespace quillmar::updates
