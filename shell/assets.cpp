/*
 * Hands out the static page for one exact path, and an error for others.
 */
#include "shell/assets.h"

namespace quillmar::shell {

std::expected<std::string_view, std::string> asset(const Config& config, std::string_view path) {
  if (path != kPagePath) return std::unexpected("no asset " + std::string(path));
  return config.page;
}

}  // namespace quillmar::shell
