// What a shell is started with: the agent's identity, its status window, page and icon.
// Plain values; the agent's own are in config/built_in.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::shell {

// An image as width × height RGBA pixels, rows top to bottom. The bytes are static data
// of the program.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The status window. It is made hidden, and the user cannot resize it.
struct WindowConfig {
  std::uint32_t width = 0;  // inner size, logical pixels
  std::uint32_t height = 0;
  bool visible = false;  // shown when made
  bool resizable = false;
};

struct Config {
  std::string product_name;  // the window's title, the tray's title, the autostart entry
  std::string identifier;    // reverse-DNS; names the data folder and the instance socket
  std::string version;       // this build's; a loaded module must carry the same
  WindowConfig window;
  std::string_view page;  // the window's page, HTML; static data of the program
  Icon icon;              // of the window and the tray
};

}  // namespace quillmar::shell
