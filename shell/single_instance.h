// One running instance per user and identifier. The running instance holds an exclusive
// lock on <dir>/<identifier>.lock and listens on the Unix socket <dir>/<identifier>.sock.
// A later launch finds the lock taken, connects, sends its arguments and working folder
// as one JSON line ({"args":[...],"cwd":"..."}), waits for the answer "ok" and ends. A
// launch that the desktop gave an activation token adds it ("activation_token":"..."):
// only with it may the running instance raise its window where the desktop guards focus.
// An instance that does not know the key ignores it.
// The lock goes with the process, so a crashed instance leaves nothing to clean up; a
// socket file left behind is replaced by the next instance.
//
// Thread contract: acquire on the main thread, once; serve once; on_launch runs on a
// worker thread of the runtime, one launch at a time per connection.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/unique_fd.h"
#include "shell/shell.h"

namespace quillmar::shell {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  // XDG_ACTIVATION_TOKEN (Wayland) or DESKTOP_STARTUP_ID (X11); empty when none.
  std::string activation_token;
};

// This process's arguments, working folder and activation token (as the environment has
// it: GDK takes DESKTOP_STARTUP_ID out when it is loaded, so the GTK shell asks GDK).
Launch this_launch(int argc, char** argv);

class InstanceLock {
 public:
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Becomes the running instance, or hands `launch` over to the one that runs. While the
  // lock is held but the socket does not answer yet (the other instance is starting),
  // retries for up to `patience`.
  static std::expected<std::variant<std::unique_ptr<InstanceLock>, HandedOver>, std::string>
  acquire(const std::filesystem::path& dir, const std::string& identifier, const Launch& launch,
          std::chrono::milliseconds patience = std::chrono::seconds(5));

  // Accepts later launches as a detached task on the runtime.
  void serve(Runtime& runtime, std::function<void(Launch)> on_launch);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  InstanceLock(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path);
  UniqueFd lock_;
  UniqueFd listener_;  // handed to the runtime by serve()
  std::filesystem::path socket_path_;
};

// The line a later launch sends, and how the running instance reads it.
std::string launch_line(const Launch& launch);
std::expected<Launch, std::string> read_launch_line(std::string_view line);

}  // namespace quillmar::shell
