// Data embedded at build time (see CMakeLists.txt): the status page as it is, and the
// 32 × 32 RGBA window and tray icon drawn by scripts/make_icons.
#pragma once

#include <cstdint>
#include <span>

namespace quillmar::config::embedded {

std::span<const std::uint8_t> index_html();
std::span<const std::uint8_t> icon_rgba();

}  // namespace quillmar::config::embedded
