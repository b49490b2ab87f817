/*
 * Checks that the configured page is found under the exact path "/index.html", while the other
 * paths tried, the bare "/" and one without its leading slash included, give an error that repeats
 * the path.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace quillmar::test_support {
namespace {

TEST(AssetsTest, ThePageIsServedAtItsPathOnly) {
  shell::Config config;
  config.page = "<!doctype html>";
  EXPECT_EQ(shell::asset(config, "/index.html"), "<!doctype html>");
  EXPECT_EQ(shell::asset(config, "/missing.css"),
            std::unexpected(std::string("no asset /missing.css")));
  EXPECT_EQ(shell::asset(config, "index.html"),
            std::unexpected(std::string("no asset index.html")));
  EXPECT_EQ(shell::asset(config, "/"), std::unexpected(std::string("no asset /")));
}

}  // namespace
}  // namespace quillmar::test_support
