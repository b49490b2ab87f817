/*
 * Checks the parts of the updater that need no network: filling placeholders into an endpoint
 * address, and what Updater::create accepts, refuses and derives from its options. Two tables
 * drive the placeholder and endpoint cases, while single tests cover platform keys, the bundle
 * folder and the running version. The creation tests start from the built-in options and change
 * only what they examine.
 */
#include "updates/updater.h"

#include <gtest/gtest.h>

#include "config/built_in.h"

namespace quillmar::updates {
namespace {

struct PlaceholderCase {
  std::string name;
  std::string endpoint;
  std::string version;
  std::string expected;
};

class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTest, Fills) {
  const auto& c = GetParam();
  // Target, architecture and bundle type are fixed here, so the rows vary only in the address and
  // the version.
  EXPECT_EQ(fill_placeholders(c.endpoint, c.version, "linux", "x86_64", "app"), c.expected);
}

// Names are recognised with plain braces and with braces written as %7B and %7D, and repeats are
// all filled. The version is percent-encoded as it goes in: "+" becomes %2B, a tab %09 and the
// byte 7f %7F, while dots and hyphens stay. An unknown name is left in place and is not an error.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceholderTest,
    ::testing::Values(
        PlaceholderCase{"None", "https://u.example/latest.json", "0.2.2",
                        "https://u.example/latest.json"},
        PlaceholderCase{"Plain",
                        "https://u.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
                        "0.2.2", "https://u.example/linux/x86_64/app/0.2.2"},
        PlaceholderCase{"Encoded",
                        "https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
                        "%7B%7Bbundle_type%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
                        "0.2.2", "https://u.example/linux-x86_64/app?v=0.2.2"},
        PlaceholderCase{"BothSpellingsAndRepeats",
                        "https://u.example/{{arch}}/%7B%7Barch%7D%7D/{{arch}}", "0.2.2",
                        "https://u.example/x86_64/x86_64/x86_64"},
        PlaceholderCase{"VersionPlusIsEncoded", "https://u.example/?v={{current_version}}",
                        "1.0.0-rc.1+build.5", "https://u.example/?v=1.0.0-rc.1%2Bbuild.5"},
        PlaceholderCase{"VersionControlCharactersAreEncoded",
                        "https://u.example/{{current_version}}", "1\t2\x7f",
                        "https://u.example/1%092%7F"},
        PlaceholderCase{"UnknownNamesStay", "https://u.example/{{channel}}", "0.2.2",
                        "https://u.example/{{channel}}"}),
    [](const auto& row) { return row.param.name; });

// Sets a bundle folder explicitly, so the result does not depend on where the test program lives.
// Tests that care about the folder overwrite it afterwards.
UpdaterOptions options_with(std::vector<std::string> endpoints) {
  UpdaterOptions o = config::built_in().updater;
  o.endpoints = std::move(endpoints);
  o.bundle_dir = "/opt/quillmar-agent";
  return o;
}

// The expected value is "ok" when creation succeeds and the exact error text otherwise.
struct CreateCase {
  std::string name;
  std::vector<std::string> endpoints;
  std::string expected;
};

class UpdaterCreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(UpdaterCreateTest, ChecksTheEndpoints) {
  auto u = Updater::create(options_with(GetParam().endpoints));
  EXPECT_EQ(u ? "ok" : u.error().text, GetParam().expected);
}

// Written out in full and not taken from the error table, so a change to the logged wording shows
// up as a failing test.
constexpr char kInsecure[] =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The scheme is compared without regard to case, and placeholders do not stop an address from
// being accepted. One insecure address refuses the whole list, even when the other is fine. A
// missing scheme counts as insecure, whereas an empty list has its own message.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdaterCreateTest,
    ::testing::Values(
        CreateCase{"Https", {"https://updates.example/latest.json"}, "ok"},
        CreateCase{"HttpsUpperCase", {"HTTPS://updates.example/latest.json"}, "ok"},
        CreateCase{"WithPlaceholders", {"https://updates.example/{{target}}/{{arch}}"}, "ok"},
        CreateCase{"None", {}, "Updater does not have any endpoints set."},
        CreateCase{"Http", {"http://updates.example/latest.json"}, kInsecure},
        CreateCase{"OneOfTwoIsHttp",
                   {"https://updates.example/latest.json", "http://mirror.example/latest.json"},
                   kInsecure},
        CreateCase{"NoScheme", {"updates.example/latest.json"}, kInsecure},
        CreateCase{"Ftp", {"ftp://updates.example/latest.json"}, kInsecure}),
    [](const auto& row) { return row.param.name; });

// The order matters, as the key with the bundle type is more specific and has to come before the
// general one. Setting the architecture keeps the result the same on any build machine.
TEST(UpdaterTest, PlatformKeysTryTheBundleTypeFirst) {
  UpdaterOptions o = options_with({"https://u.example/latest.json"});
  o.arch = "aarch64";
  auto u = Updater::create(o);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->platform_keys(), (std::vector<std::string>{"linux-aarch64-app", "linux-aarch64"}));
}

TEST(UpdaterTest, TheBundleIsTheGivenFolder) {
  auto u = Updater::create(options_with({"https://u.example/latest.json"}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bundle_dir(), "/opt/quillmar-agent");
}

// Creation still succeeds for these folders, but the bundle comes out empty, and run_update then
// skips settling it. The trailing slash in one entry must not get it past the check.
TEST(UpdaterTest, SharedFoldersAreNeverTakenForTheBundle) {
  for (const char* dir : {"/", "/usr", "/usr/local/", "/opt"}) {
    UpdaterOptions o = options_with({"https://u.example/latest.json"});
    o.bundle_dir = dir;
    auto u = Updater::create(o);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->bundle_dir().empty()) << dir;
  }
}

TEST(UpdaterTest, TheTestProgramIsNotInABundle) {
  // unit_tests lives in build/tests/, not in <bundle>/bin/quillmar_agent.
  UpdaterOptions o = options_with({"https://u.example/latest.json"});
  o.bundle_dir.clear();
  auto u = Updater::create(o);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->bundle_dir().empty());
}

// "0.2" has no patch number. Creation itself fails, so run_update logs this text after
// "update-check-failed: " without contacting an endpoint.
TEST(UpdaterTest, UnreadableRunningVersionFailsCreation) {
  UpdaterOptions o = options_with({"https://u.example/latest.json"});
  o.current_version = "0.2";
  auto u = Updater::create(o);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "unexpected end of input while parsing patch version number");
}

}  // namespace
}  // namespace quillmar::updates
