// Replacing the agent's process with another executable, as a restart after an update does.
// The plan says what runs; who makes it (updates/, for the watched restart) owns its
// environment names and descriptors, and the shell only carries it out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::shell {

// A program started beside the restart, detached (a grandchild, not our child).
struct Companion {
  std::filesystem::path executable;
  std::vector<std::string> env;  // "NAME=value", added to this process's environment
  std::vector<int> keep_fds;     // left open in it; closed in this process once it runs
};

// What this process becomes: `executable`, without arguments, with this process's
// environment less `unset` and plus `env`, and only the descriptors 0-2 and `keep_fds`.
struct ExecPlan {
  std::filesystem::path executable;
  std::vector<std::string> env;
  std::vector<std::string> unset;  // also taken from the companion's environment
  std::vector<int> keep_fds;
  // Started first; the exec waits until it has replaced its own image, so that nothing
  // of ours (the instance lock, the sockets) lives on in it. When it cannot be started
  // the exec goes on without it, and without `stderr_fd`.
  std::optional<Companion> companion;
  // Made the program's standard error when the companion runs.
  int stderr_fd = -1;
};

// Carries out the plan. Returns only when the exec fails, with the reason.
std::string replace_this_process(const ExecPlan& plan);

// The restart at the end of the agent's loop: replace_this_process, and when that fails
// the line "failed to restart: {reason}"; then returns.
void restart_into(const ExecPlan& plan);

}  // namespace quillmar::shell
