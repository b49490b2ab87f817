#include "shell/desktop_platform.h"

#include <cstdlib>

#include "shell/desktop_module.h"
#include "shell/headless_shell.h"
#include "shell/modules.h"

namespace quillmar::shell {

namespace {

bool names_a_display() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::expected<std::unique_ptr<Platform>, std::string> load_gtk(int argc, char** argv,
                                                               std::string_view version) {
  auto entry = load_module(kQuillmarShellGtkModule, kQuillmarShellGtkEntry);
  if (!entry) return std::unexpected(entry.error());
  const auto* gtk = static_cast<const QuillmarShellGtk*>(*entry);
  // Checked before new_platform is called, so no platform is made from a mismatched module.
  if (std::string_view(gtk->version) != version) {
    return std::unexpected(wrong_module_version(kQuillmarShellGtkModule, gtk->version, version));
  }
  return std::unique_ptr<Platform>(gtk->new_platform(argc, argv));
}

}  // namespace

std::expected<Started, std::string> DesktopPlatform::start(Config config) {
  std::string failure;
  if (names_a_display()) {
    auto gtk = load_gtk(argc_, argv_, config.version);
    if (gtk) {
      gtk_ = std::move(*gtk);
      return gtk_->start(std::move(config));
    }
    // The agent's setup says it in its one line about running without a tray.
    failure = std::move(gtk.error());
  }
  return start_headless(std::move(config), this_launch(argc_, argv_), std::move(failure));
}

}  // namespace quillmar::shell
