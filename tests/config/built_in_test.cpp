// The built-in configuration: what the agent relies on in its window, page and icon.
#include "config/built_in.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/status_window.h"
#include "build_settings.h"
#include "shell/assets.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

TEST(BuiltInConfigTest, Identity) {
  auto config = config::built_in();
  EXPECT_EQ(config.shell.product_name, "Quillmar Agent");
  EXPECT_EQ(config.shell.identifier, build::kAppId);
  EXPECT_EQ(config.identifier, build::kAppId);
  EXPECT_EQ(config.version, build::kVersion);
  EXPECT_EQ(config.shell.version, build::kVersion);
}

TEST(BuiltInConfigTest, OriginsAreTheWebAppItsStagingCopyAndTheDevelopmentServerIfBuiltSo) {
  const std::string host = build::kWebHost;
  std::vector<std::string> expected = {"https://" + host, "https://staging." + host};
  // Then the development origins the build was made with, in their order.
  std::istringstream dev(build::kDevOriginList);
  for (std::string origin; dev >> origin;) expected.push_back(origin);
  EXPECT_EQ(config::built_in().allowed_origins, expected);
  EXPECT_EQ(build::kDevOrigins, expected.size() > 2);
}

TEST(BuiltInConfigTest, UpdaterOptionsComeFromTheBuildSettings) {
  updates::UpdaterOptions o = config::built_in().updater;
  EXPECT_EQ(o.endpoints, std::vector<std::string>{build::kUpdateEndpoint});
  EXPECT_EQ(o.pubkey, build::kUpdatePubkey);
  EXPECT_EQ(o.current_version, build::kVersion);
  EXPECT_EQ(o.identifier, build::kAppId);
  EXPECT_EQ(o.target, "linux");
  EXPECT_EQ(o.bundle_type, "app");
  EXPECT_EQ(o.arch, updates::build_arch());
  EXPECT_EQ(o.ca_file, build::kUpdateCaFile);
}

// The agent relies on a window that stays out of sight until asked for and keeps the size
// the page is laid out for.
TEST(BuiltInConfigTest, TheStatusWindowIsHiddenAtStartWithAFixedSize) {
  auto config = config::built_in().shell;
  EXPECT_FALSE(config.window.visible);
  EXPECT_FALSE(config.window.resizable);
  EXPECT_EQ(config.window.width, 420u);
  EXPECT_EQ(config.window.height, 320u);
}

TEST(BuiltInConfigTest, ThePageIsEmbeddedAsItIs) {
  auto config = config::built_in().shell;
  EXPECT_EQ(config.page,
            read_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "ui" / "index.html"));
  EXPECT_EQ(shell::asset(config, "/index.html"), config.page);
}

TEST(BuiltInConfigTest, IconIsAnOpaqueBlueSquareWithALightGlyph) {
  auto config = config::built_in().shell;
  const shell::Icon& icon = config.icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {16, 1}}) {
    EXPECT_EQ(pixel(x, y), (std::array<int, 4>{0x1E, 0x50, 0xC8, 0xFF})) << x << "," << y;
  }
  int light = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      auto p = pixel(x, y);
      EXPECT_EQ(p[3], 0xFF);
      if (p[0] > 0xD0 && p[1] > 0xD0 && p[2] > 0xD0) ++light;
    }
  }
  EXPECT_GT(light, 60);  // the glyph is there, and not the whole square
  EXPECT_LT(light, 400);
}

// The page as the agent embeds it.
class PageTest : public ::testing::Test {
 protected:
  std::string page_{config::built_in().shell.page};
  std::size_t at(const std::string& needle) const {
    auto pos = page_.find(needle);
    EXPECT_NE(pos, std::string::npos) << needle;
    return pos;
  }
};

TEST_F(PageTest, DocumentShell) {
  EXPECT_TRUE(page_.starts_with("<!doctype html>\n"));
  at("<html lang=\"en\">");
  at("<meta charset=\"UTF-8\" />");
  at("<title>Quillmar Agent</title>");
  EXPECT_EQ(std::count(page_.begin(), page_.end(), '\r'), 0);
}

// What a reader sees, in order: each of the page's texts as a whole element's text. The
// markup and style around them are the page's own to change.
TEST_F(PageTest, TextsInReadingOrder) {
  const std::string texts[] = {
      "Quillmar Print Agent",
      "Enter this pairing code in the Quillmar web app to connect.",
      "------",
      "Status",
      "starting…",
      "Listening on",
      "127.0.0.1:47777",
      "This window can be closed — the agent keeps running from the system tray.",
  };
  std::size_t last = at("<body>");
  for (const auto& text : texts) {
    std::size_t pos = at(">" + text + "<");
    EXPECT_GT(pos, last) << text;
    last = pos;
  }
  EXPECT_LT(last, at("<script>"));
  EXPECT_LT(at("<script>"), at("</body>"));
}

// Without a tray the agent rewrites the hint, which it finds by its class.
TEST_F(PageTest, HoldsTheHintTheAgentRewrites) {
  const std::string attribute = "class=\"hint\"";
  EXPECT_NE(page_.find(attribute), std::string::npos);
  EXPECT_EQ(page_.find(attribute), page_.rfind(attribute));
  EXPECT_NE(app::hint_script("x").find("querySelector('.hint')"), std::string::npos);
}

TEST_F(PageTest, TheScriptHoldsOnlyAComment) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page_, m, std::regex("<script>\\s*//[^\\n]*\\n\\s*</script>")));
}

// The refresh script writes into these two elements; each must be there exactly once.
TEST_F(PageTest, HoldsTheTwoElementsTheAgentWrites) {
  for (const char* id : {"pair-code", "status"}) {
    std::string attribute = std::string("id=\"") + id + "\"";
    EXPECT_EQ(page_.find(attribute), page_.rfind(attribute)) << id;
    EXPECT_NE(page_.find(attribute), std::string::npos) << id;
    EXPECT_NE(app::status_script("1", "2").find(std::string("getElementById('") + id + "')"),
              std::string::npos)
        << id;
  }
}

TEST_F(PageTest, LoadsNothingFromOutside) {
  for (const char* needle : {"src=", "href=", "http", "@import", "url(", "<link", "<img"}) {
    EXPECT_EQ(page_.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace quillmar::test_support
