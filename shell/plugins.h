// The plug-ins as every shell sets them up, in registration order: the single instance
// first (so a later launch is turned away before anything else happens), then start at
// login and the updater.
//
// Thread contract: init_plugins on the main thread while the application is built.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "shell/config.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace quillmar::shell {

struct Plugins {
  std::unique_ptr<InstanceLock> instance;  // null without the single-instance plug-in
  SecondLaunchHandler on_second_launch;
  std::unique_ptr<Autostart> autostart;  // refuses every call when not registered
  bool updater = false;

  // Hands later launches to on_second_launch(app, ...) from a task on the runtime.
  void serve_second_launches(Runtime& runtime, AppPtr app);
};

std::expected<std::variant<Plugins, HandedOver>, std::string> init_plugins(const Builder& builder,
                                                                           const Config& config,
                                                                           const Launch& launch);

// Marks every descriptor above 2 close-on-exec and replaces this process with executable
// (no arguments). Returns only when that fails, with the reason.
std::string replace_this_process(const std::filesystem::path& executable);

// The restart at the end of a shell's loop: replace_this_process, and when that fails
// the line "failed to restart: {reason}"; then returns.
void restart_into(const std::filesystem::path& executable);

}  // namespace quillmar::shell
