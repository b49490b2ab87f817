/*
 * Turns the plug-ins registered in the builder into a Plugins value, one after another, stopping
 * at the first error or when the launch is handed over. The lock it acquires is later served by
 * serve_second_launches, which passes each further launch to the registered handler. The last two
 * functions replace the process image for a restart.
 */
#include "shell/plugins.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/diag.h"
#include "base/os_error.h"
#include "shell/autostart.h"
#include "shell/paths.h"

namespace quillmar::shell {

namespace {

// Answers each call with the same error, so that autostart is never null after a successful
// init_plugins and callers need no check.
class UnregisteredAutostart : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override { return refuse<bool>(); }
  std::expected<void, std::string> enable() override { return refuse<void>(); }
  std::expected<void, std::string> disable() override { return refuse<void>(); }

 private:
  template <typename T>
  static std::expected<T, std::string> refuse() {
    return std::unexpected("the autostart plug-in is not registered");
  }
};

// Joins several lambdas into one callable for std::visit, which picks the overload by the
// plug-in's type. An alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

void Plugins::serve_second_launches(Runtime& runtime, AppPtr app) {
  if (!instance) return;
  // The task gets its own copy of the handler and so does not depend on this Plugins object
  // staying in place.
  instance->serve(runtime, [app = std::move(app), handler = on_second_launch](Launch launch) {
    if (handler) handler(app, std::move(launch.args), std::move(launch.cwd));
  });
}

std::expected<std::variant<Plugins, HandedOver>, std::string> init_plugins(const Builder& builder,
                                                                           const Config& config,
                                                                           const Launch& launch) {
  Plugins plugins;
  for (const Plugin& plugin : builder.plugins()) {
    // A return inside a lambda leaves only the lambda, so these two carry the outcome out to the
    // loop.
    std::expected<void, std::string> step;
    bool handed_over = false;
    std::visit(Overloaded{
                   [&](const SingleInstancePlugin& p) {
                     auto dir = runtime_dir(config.identifier);
                     if (!dir) {
                       step = std::unexpected(dir.error());
                       return;
                     }
                     auto lock = InstanceLock::acquire(*dir, config.identifier, launch);
                     if (!lock) {
                       step = std::unexpected(lock.error());
                     } else if (std::holds_alternative<HandedOver>(*lock)) {
                       handed_over = true;
                     } else {
                       plugins.instance = std::move(std::get<0>(*lock));
                       plugins.on_second_launch = p.on_second_launch;
                     }
                   },
                   [&](const AutostartPlugin& p) {
                     auto exe = current_executable();
                     if (!exe) {
                       step = std::unexpected(exe.error());
                       return;
                     }
                     plugins.autostart =
                         std::make_unique<XdgAutostart>(config.product_name, *exe, p.args);
                   },
                   [&](const UpdaterPlugin&) {
                     // Registering the updater without settings for it stops the start instead of
                     // leaving the updater off.
                     if (!config.updater) {
                       step = std::unexpected("the updater plug-in has no settings");
                       return;
                     }
                     plugins.updater = true;
                   },
               },
               plugin);
    // Leaving early destroys what earlier plug-ins set up, the instance lock included.
    if (!step) return std::unexpected(step.error());
    if (handed_over) return HandedOver{};
  }
  if (!plugins.autostart) plugins.autostart = std::make_unique<UnregisteredAutostart>();
  return plugins;
}

std::string replace_this_process(const std::filesystem::path& executable) {
  // The instance lock and the sockets must not outlive this image.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    // The listing has a descriptor of its own, which is skipped because closedir closes it.
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      // The entries "." and ".." become 0 here and drop out with the standard streams.
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  // Exec discards buffered stdio output, so it is written out first.
  std::fflush(nullptr);
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  return "unable to run " + path + ": " + os_error_text(errno);
}

void restart_into(const std::filesystem::path& executable) {
  // The argument is evaluated first, so the line is written only if the replacement failed and
  // returned.
  diag::line("failed to restart: " + replace_this_process(executable));
}

}  // namespace quillmar::shell
