/*
 * Looks up the runtime folder, acquires the instance lock in it, and only then resolves the launch
 * path for the login entry. A launch that is handed over returns before that last step.
 */
#include "shell/per_user.h"

#include "shell/paths.h"

namespace quillmar::shell {

std::expected<std::variant<PerUser, HandedOver>, std::string> take_per_user(const Config& config,
                                                                            const Launch& launch) {
  auto dir = runtime_dir(config.identifier);
  if (!dir) return std::unexpected(dir.error());
  auto lock = InstanceLock::acquire(*dir, config.identifier, launch);
  if (!lock) return std::unexpected(lock.error());
  if (std::holds_alternative<HandedOver>(*lock)) return HandedOver{};

  auto exe = launch_executable();
  // Returning here destroys the lock object just acquired, since per_user has not taken it over
  // yet.
  if (!exe) return std::unexpected(exe.error());
  PerUser per_user;
  per_user.instance = std::move(std::get<std::unique_ptr<InstanceLock>>(*lock));
  per_user.autostart =
      std::make_unique<XdgAutostart>(config.product_name, *exe, std::vector<std::string>{});
  return per_user;
}

}  // namespace quillmar::shell
