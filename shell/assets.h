// The built-in assets are stored Brotli-compressed; the shell serves them decompressed.
// Pure: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/config.h"

namespace quillmar::shell {

std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli);

// The asset under key ("/index.html"), decompressed.
std::expected<std::string, std::string> asset(const Config& config, std::string_view key);

}  // namespace quillmar::shell
