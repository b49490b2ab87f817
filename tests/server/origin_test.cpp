/*
 * Checks which Origin values are admitted against allow-lists built from the web host and a set of
 * development origins. The first test runs a table of near misses past one list, the second
 * switches the development origins on and off, and the third swaps them for others. The host comes
 * from the build settings, so expected strings are put together from it. The last two tests also
 * tie the list builders to each other and to the built-in configuration.
 */
#include "server/origin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "build_settings.h"
#include "config/built_in.h"

namespace quillmar::server {
namespace {

struct Case {
  const char* name;
  // nullopt means the request carries no Origin header, which differs from the text "null": the
  // first is accepted, the second refused.
  std::optional<std::string> origin;
  OriginDecision expected;
};

TEST(CheckOrigin, AcceptsOnlyExactAllowedOriginsOrNonBrowsers) {
  const std::string host = build::kWebHost;
  const auto allowed = config::origins_for(host, /*dev_origins=*/true);
  const auto A = OriginDecision::kAccept;
  const auto R = OriginDecision::kRefuse;
  // The match is on the whole string, so a slash or :443 added to an allowed origin is enough to
  // refuse it. The byte 0x01 makes a value count as absent, hence accepted, while a trailing tab
  // leaves it text that matches no entry.
  const Case cases[] = {
      {"no header", std::nullopt, A},
      {"production", "https://" + host, A},
      {"staging", "https://staging." + host, A},
      {"dev server", "http://localhost:3000", A},
      {"dev server by address", "http://127.0.0.1:3000", A},
      {"other dev port", "http://localhost:3001", R},
      {"dev server over https", "https://localhost:3000", R},
      {"localhost without port", "http://localhost", R},
      {"trailing slash", "https://" + host + "/", R},
      {"explicit port 443", "https://" + host + ":443", R},
      {"upper-case host", "https://" + std::string("QUILLMAR.EXAMPLE"), R},
      {"other sub-domain", "https://evil." + host, R},
      {"plain http", "http://" + host, R},
      {"suffix trick", "https://" + host + ".attacker.example", R},
      {"null", "null", R},
      {"empty", "", R},
      {"leading space", " https://" + host, R},
      {"byte above 0x7f is read as absent", "https://\xc3\xa9vil.example", A},
      {"control byte is read as absent", "http://x\x01", A},
      {"tab is text", "http://localhost:3000\t", R},
  };
  for (const auto& c : cases) {
    // The table owns the string and check_origin gets a view of it; naming the optional's type
    // lets nullopt convert to it in the other arm.
    EXPECT_EQ(
        check_origin(c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt, allowed),
        c.expected)
        << c.name;
  }
}

// The development server's pages get in only where the build asks for them; the web app's
// own origins get in either way.
TEST(CheckOrigin, DevelopmentOriginsFollowTheBuildSetting) {
  const std::string host = build::kWebHost;
  for (const bool dev : {true, false}) {
    const auto allowed = config::origins_for(host, dev);
    const auto expected = dev ? OriginDecision::kAccept : OriginDecision::kRefuse;
    EXPECT_EQ(check_origin("http://localhost:3000", allowed), expected) << dev;
    EXPECT_EQ(check_origin("http://127.0.0.1:3000", allowed), expected) << dev;
    EXPECT_EQ(check_origin("https://" + host, allowed), OriginDecision::kAccept) << dev;
    EXPECT_EQ(check_origin("https://staging." + host, allowed), OriginDecision::kAccept) << dev;
    EXPECT_EQ(check_origin(std::nullopt, allowed), OriginDecision::kAccept) << dev;
  }
  const auto config = config::built_in();
  EXPECT_EQ(config.allowed_origins, config::origins_for_list(host, build::kDevOriginList));
  EXPECT_EQ(check_origin("http://localhost:3000", config.allowed_origins),
            build::kDevOrigins ? OriginDecision::kAccept : OriginDecision::kRefuse);
}

// A build made for another development server (Vite's port, say) admits that server's
// pages instead of port 3000's; the web app's own origins stay first.
TEST(CheckOrigin, ABuildsListOfDevelopmentOriginsReplacesTheDefaultOnes) {
  const std::string host = build::kWebHost;
  struct List {
    const char* list;
    std::vector<std::string> dev;
  };
  const List lists[] = {
      {"", {}},
      {"http://localhost:3000 http://127.0.0.1:3000",
       {"http://localhost:3000", "http://127.0.0.1:3000"}},
      {"http://localhost:5173 http://127.0.0.1:5173",
       {"http://localhost:5173", "http://127.0.0.1:5173"}},
      {"https://dev.local:8443", {"https://dev.local:8443"}},
  };
  for (const auto& [list, dev] : lists) {
    // Order counts in this comparison: the host, its staging name, then the development origins as
    // listed.
    std::vector<std::string> expected = {"https://" + host, "https://staging." + host};
    expected.insert(expected.end(), dev.begin(), dev.end());
    const auto allowed = config::origins_for_list(host, list);
    EXPECT_EQ(allowed, expected) << list;
    for (const std::string& origin : dev) {
      EXPECT_EQ(check_origin(origin, allowed), OriginDecision::kAccept) << list;
    }
    // With the 5173 list this is false, so port 3000 must be refused there.
    const bool default_port = std::ranges::find(dev, "http://localhost:3000") != dev.end();
    EXPECT_EQ(check_origin("http://localhost:3000", allowed),
              default_port ? OriginDecision::kAccept : OriginDecision::kRefuse)
        << list;
  }
  // lists[1] is the port 3000 pair, which origins_for must give when development origins are on;
  // the index has to follow if rows move.
  EXPECT_EQ(config::origins_for(host, true), config::origins_for_list(host, lists[1].list));
}

}  // namespace
}  // namespace quillmar::server
