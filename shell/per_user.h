// What every shell sets up before anything else, in this order: the single instance (so
// that a later launch is turned away before anything happens), then start at login.
//
// Thread contract: take_per_user on the main thread, once per process.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "shell/autostart.h"
#include "shell/config.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace quillmar::shell {

struct PerUser {
  std::unique_ptr<InstanceLock> instance;
  std::unique_ptr<XdgAutostart> autostart;  // runs this executable, without arguments
};

std::expected<std::variant<PerUser, HandedOver>, std::string> take_per_user(const Config& config,
                                                                            const Launch& launch);

}  // namespace quillmar::shell
