// The record an application is built from: identity, windows, security, packaging,
// plug-in settings and the built-in assets. Plain values; every field left alone has the
// shell's default. The agent's own values are in config/built_in.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmar::shell {

// An image as width × height RGBA pixels, rows top to bottom. The bytes are static data
// of the program.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // an asset key without its leading "/"
  std::string title;
  std::uint32_t width = 800;  // inner size, logical pixels
  std::uint32_t height = 600;
  bool create = true;   // created when the application starts
  bool visible = true;  // shown when created
  bool focus = true;    // takes the focus when shown
  bool center = false;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: no content security policy
  // Permission sets granted to the pages of each window label.
  std::map<std::string, std::vector<std::string>> capabilities;
};

struct BundleConfig {
  std::string frontend_dist;  // relative to the agent's source folder
  std::vector<std::string> icons;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the whole Minisign public-key file
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS; names the data folder and the instance socket
  std::string package_name;
  std::string authors;
  std::string description;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BundleConfig bundle;
  std::optional<UpdaterConfig> updater;
  // Built-in assets by key ("/index.html"), Brotli-compressed; static data of the program.
  std::map<std::string, std::span<const std::uint8_t>> assets;
  Icon default_window_icon;
};

}  // namespace quillmar::shell
