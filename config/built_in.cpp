#include "config/built_in.h"

#include "build_settings.h"
#include "config/embedded.h"

namespace quillmar::config {

std::unique_ptr<const shell::Config> built_in() {
  auto config = std::make_unique<shell::Config>();
  config->product_name = kProductName;
  config->version = build::kVersion;
  config->identifier = build::kAppId;
  config->package_name = "quillmar-agent";
  config->authors = "Quillmar";
  config->description =
      "Quillmar print agent — local tray app that pairs with the Quillmar web app and prints "
      "labels";

  shell::WindowConfig main;
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = kProductName;
  main.width = 420;
  main.height = 320;
  main.create = true;
  main.visible = false;
  main.focus = true;
  main.center = false;
  main.maximized = false;
  main.fullscreen = false;
  main.resizable = false;
  main.maximizable = false;
  main.minimizable = true;
  main.closable = true;
  main.decorations = true;
  main.shadow = true;
  main.transparent = false;
  main.always_on_top = false;
  main.always_on_bottom = false;
  main.visible_on_all_workspaces = false;
  main.content_protected = false;
  main.skip_taskbar = true;
  main.drag_drop = true;
  config->windows.push_back(std::move(main));

  config->security.csp = std::nullopt;
  config->security.capabilities = {{kMainWindow, {"default"}}};

  config->bundle.frontend_dist = "../ui";
  config->bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};

  config->updater = shell::UpdaterConfig{{build::kUpdateEndpoint}, build::kUpdatePubkey};

  config->assets = {{kPageKey, embedded::index_html_br()}};
  config->default_window_icon = shell::Icon{32, 32, embedded::icon_rgba()};
  return config;
}

}  // namespace quillmar::config
