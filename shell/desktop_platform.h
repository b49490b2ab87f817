// The platform of the agent's executable: the GTK desktop when a display is named
// (DISPLAY or WAYLAND_DISPLAY), the headless shell otherwise. The GTK shell is a module
// (its contract in shell/desktop_module.h, implemented in shell/gtk/) loaded only in the
// first case, so that a headless start maps no desktop library at all. When the module
// cannot be loaded, the agent runs headless and the shell's desktop_failure() says why
// (the agent's line about it).
//
// Thread contract: main thread, once per process, as Platform; argv must outlive it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace quillmar::shell {

class DesktopPlatform : public Platform {
 public:
  DesktopPlatform(int argc, char** argv) : argc_(argc), argv_(argv) {}
  std::expected<Started, std::string> start(Config config) override;

 private:
  int argc_;
  char** argv_;
  std::unique_ptr<Platform> gtk_;
};

}  // namespace quillmar::shell
