// The shell without a display: the plug-ins, the runtime and the hooks work as usual, but
// there are no windows and no tray (menu items only keep their texts). The event loop is
// a queue of work run on the main thread; SIGINT and SIGTERM ask it to exit with code 0.
//
// Thread contract: build_headless and run on the main thread, once per process (building
// installs the process's SIGINT and SIGTERM handlers); the AppHandle as in shell/shell.h.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/config.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace quillmar::shell {

std::expected<Built, std::string> build_headless(Builder builder,
                                                 std::unique_ptr<const Config> config,
                                                 const Launch& launch);

// A platform that always builds the headless shell.
class HeadlessPlatform : public Platform {
 public:
  explicit HeadlessPlatform(Launch launch) : launch_(std::move(launch)) {}
  std::expected<Built, std::string> build(Builder builder,
                                          std::unique_ptr<const Config> config) override {
    return build_headless(std::move(builder), std::move(config), launch_);
  }

 private:
  Launch launch_;
};

}  // namespace quillmar::shell
