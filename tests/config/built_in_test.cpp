// The built-in configuration: every value, the embedded page and the icon.
#include "config/built_in.h"

#include <gtest/gtest.h>

#include <regex>

#include "build_settings.h"
#include "shell/assets.h"
#include "support/temp_dir.h"

namespace quillmar::testing {
namespace {

TEST(BuiltInConfigTest, Identity) {
  auto config = config::built_in();
  EXPECT_EQ(config->product_name, "Quillmar Agent");
  EXPECT_EQ(config->version, "0.2.2");
  EXPECT_EQ(config->identifier, build::kAppId);
  EXPECT_EQ(config->package_name, "quillmar-agent");
  EXPECT_EQ(config->authors, "Quillmar");
  EXPECT_EQ(config->description,
            "Quillmar print agent — local tray app that pairs with the Quillmar web app and "
            "prints labels");
}

TEST(BuiltInConfigTest, TheOneWindowIsTheHiddenFixedSizeStatusWindow) {
  auto config = config::built_in();
  ASSERT_EQ(config->windows.size(), 1u);
  const shell::WindowConfig& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillmar Agent");
  EXPECT_EQ(w.width, 420u);
  EXPECT_EQ(w.height, 320u);
  struct Flag {
    const char* name;
    bool value;
    bool expected;
  };
  for (const Flag& f : {
           Flag{"create", w.create, true},
           Flag{"visible", w.visible, false},
           Flag{"focus", w.focus, true},
           Flag{"center", w.center, false},
           Flag{"maximized", w.maximized, false},
           Flag{"fullscreen", w.fullscreen, false},
           Flag{"resizable", w.resizable, false},
           Flag{"maximizable", w.maximizable, false},
           Flag{"minimizable", w.minimizable, true},
           Flag{"closable", w.closable, true},
           Flag{"decorations", w.decorations, true},
           Flag{"shadow", w.shadow, true},
           Flag{"transparent", w.transparent, false},
           Flag{"always_on_top", w.always_on_top, false},
           Flag{"always_on_bottom", w.always_on_bottom, false},
           Flag{"visible_on_all_workspaces", w.visible_on_all_workspaces, false},
           Flag{"content_protected", w.content_protected, false},
           Flag{"skip_taskbar", w.skip_taskbar, true},
           Flag{"drag_drop", w.drag_drop, true},
       }) {
    EXPECT_EQ(f.value, f.expected) << f.name;
  }
}

TEST(BuiltInConfigTest, SecurityPackagingAndUpdater) {
  auto config = config::built_in();
  EXPECT_FALSE(config->security.csp);
  EXPECT_EQ(config->security.capabilities,
            (std::map<std::string, std::vector<std::string>>{{"main", {"default"}}}));
  EXPECT_EQ(config->bundle.frontend_dist, "../ui");
  EXPECT_EQ(config->bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  for (const auto& icon : config->bundle.icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / icon))
        << icon;
  }
  ASSERT_TRUE(config->updater);
  EXPECT_EQ(config->updater->endpoints, std::vector<std::string>{build::kUpdateEndpoint});
  EXPECT_EQ(config->updater->pubkey, build::kUpdatePubkey);
}

TEST(BuiltInConfigTest, ThePageIsTheOnlyAssetAndIsStoredCompressed) {
  auto config = config::built_in();
  ASSERT_EQ(config->assets.size(), 1u);
  ASSERT_TRUE(config->assets.contains("/index.html"));
  std::string source = read_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "ui" / "index.html");
  EXPECT_EQ(source.size(), 1679u);
  EXPECT_LT(config->assets.at("/index.html").size(), source.size());
  EXPECT_EQ(shell::asset(*config, "/index.html"), source);
}

TEST(BuiltInConfigTest, IconIsAnOpaqueBlueSquareWithALightGlyph) {
  auto config = config::built_in();
  const shell::Icon& icon = config->default_window_icon;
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

// The page, read as its source text.
class PageTest : public ::testing::Test {
 protected:
  std::string page_ = read_file(std::filesystem::path(QUILLMAR_SOURCE_DIR) / "ui" / "index.html");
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

TEST_F(PageTest, BodyElementsInOrder) {
  const std::string elements[] = {
      "<h1>Quillmar Print Agent</h1>",
      "<div class=\"sub\">Enter this pairing code in the Quillmar web app to connect.</div>",
      "<div class=\"code\" id=\"pair-code\">------</div>",
      "<div class=\"row\"><span>Status</span><span id=\"status\">starting…</span></div>",
      "<div class=\"row\"><span>Listening on</span><span>127.0.0.1:47777</span></div>",
      "<div class=\"hint\">This window can be closed — the agent keeps running from the system "
      "tray.</div>",
      "<script>",
  };
  std::size_t last = at("<body>");
  for (const auto& element : elements) {
    std::size_t pos = at(element);
    EXPECT_GT(pos, last) << element;
    last = pos;
  }
  EXPECT_LT(last, at("</body>"));
}

TEST_F(PageTest, TheScriptHoldsOnlyAComment) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page_, m, std::regex("<script>\\s*//[^\\n]*\\n\\s*</script>")));
}

TEST_F(PageTest, StyleRules) {
  const std::pair<std::string, std::vector<std::string>> rules[] = {
      {":root", {"color-scheme: light dark;"}},
      {"body",
       {"font-family: -apple-system, \"Segoe UI\", system-ui, sans-serif;", "margin: 0;",
        "padding: 24px;", "background: #0f172a;", "color: #e2e8f0;"}},
      {"h1", {"font-size: 1.1rem;", "margin: 0 0 4px;"}},
      {".sub", {"color: #94a3b8;", "font-size: 0.85rem;", "margin-bottom: 20px;"}},
      {".code",
       {"font-family: Consolas, monospace;", "font-size: 2rem;", "letter-spacing: 0.4rem;",
        "background: #1e293b;", "border-radius: 8px;", "padding: 16px 20px;",
        "text-align: center;", "margin-bottom: 16px;"}},
      {".row",
       {"display: flex;", "justify-content: space-between;", "font-size: 0.85rem;",
        "padding: 4px 0;"}},
      {".row span:first-child", {"color: #94a3b8;"}},
      {".hint", {"font-size: 0.8rem;", "color: #64748b;", "margin-top: 20px;"}},
  };
  std::size_t style = at("<style>");
  std::size_t style_end = at("</style>");
  std::string css = page_.substr(style, style_end - style);
  std::size_t rule_count = std::count(css.begin(), css.end(), '{');
  EXPECT_EQ(rule_count, std::size(rules));
  for (const auto& [selector, declarations] : rules) {
    std::size_t open = css.find("      " + selector + " {\n");
    ASSERT_NE(open, std::string::npos) << selector;
    std::size_t close = css.find('}', open);
    std::string body = css.substr(open, close - open);
    std::size_t count = std::count(body.begin(), body.end(), ';');
    EXPECT_EQ(count, declarations.size()) << selector;
    for (const auto& d : declarations) EXPECT_NE(body.find(d), std::string::npos) << selector << d;
  }
}

TEST_F(PageTest, LoadsNothingFromOutside) {
  for (const char* needle : {"src=", "href=", "http", "@import", "url(", "<link", "<img"}) {
    EXPECT_EQ(page_.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace quillmar::testing
