// The per-user data folder: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>. It holds the pairing file and the update log.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quillmar::app {

std::expected<std::filesystem::path, std::string> resolve_data_dir(const std::string& identifier);

}  // namespace quillmar::app
