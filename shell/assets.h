// What the status window's page scheme serves: the page at "/index.html", nothing else.
// Pure: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/config.h"

namespace quillmar::shell {

inline constexpr char kPagePath[] = "/index.html";

// The bytes at path, which borrow the configuration's static page.
std::expected<std::string_view, std::string> asset(const Config& config, std::string_view path);

}  // namespace quillmar::shell
