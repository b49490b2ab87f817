#include "shell/assets.h"

#include <gtest/gtest.h>

#include "config/built_in.h"

namespace quillmar::testing {
namespace {

TEST(AssetsTest, DecompressesAndRefusesDamagedStreams) {
  auto config = config::built_in();
  auto page = config->assets.at("/index.html");
  auto whole = shell::decompress(page);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1679u);

  EXPECT_EQ(shell::decompress(page.first(page.size() / 2)),
            std::unexpected(std::string("truncated compressed stream")));
  std::vector<std::uint8_t> longer(page.begin(), page.end());
  longer.push_back(0);
  EXPECT_EQ(shell::decompress(longer),
            std::unexpected(std::string("trailing bytes after the compressed stream")));
  std::vector<std::uint8_t> junk(64, 0xFF);
  auto bad = shell::decompress(junk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("corrupt compressed stream: ")) << bad.error();
}

TEST(AssetsTest, UnknownKeysAreErrors) {
  auto config = config::built_in();
  EXPECT_EQ(shell::asset(*config, "/missing.css"),
            std::unexpected(std::string("no asset /missing.css")));
  EXPECT_EQ(shell::asset(*config, "index.html"), std::unexpected(std::string("no asset index.html")));
}

}  // namespace
}  // namespace quillmar::testing
