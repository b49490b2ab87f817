#include "print/lp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/os_error.h"
#include "print/temp_dir.h"

extern char** environ;

namespace quillmar::print {
namespace {

// Writes the fallback file; its full path, or the OS error text.
std::expected<std::string, std::string> write_fallback_file(const Document& document) {
  const std::string dir = temp_dir();
  int err = EEXIST;
  // A clash means another request took the same nanosecond, or someone planted the name.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string path =
        dir + "/" + fallback_file_name(document.extension, std::chrono::system_clock::now());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      err = errno;
      continue;
    }
    if (auto written = write_decoded(std::move(fd), document); !written) {
      return std::unexpected(os_error_text(written.error()));
    }
    return path;
  }
  return std::unexpected(os_error_text(err));
}

// Runs `lp -d QUEUE -- PATH` and waits for it; the fallback error text on failure. "--"
// keeps a path or queue name that starts with "-" from being read as an option.
std::expected<void, std::string> run_lp(const std::string& queue, const std::string& path) {
  auto not_invoked = [](int err) {
    return std::unexpected("failed to invoke OS print verb (lp): " + os_error_text(err));
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard streams stay; sockets and files the agent opened without O_CLOEXEC do not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char lp[] = "lp", d[] = "-d", dashes[] = "--";
  std::string queue_arg = queue, path_arg = path;
  char* argv[] = {lp, d, queue_arg.data(), dashes, path_arg.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, "lp", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return not_invoked(err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return not_invoked(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected("lp exited with status " + exit_status_text(status));
}

// " (SIGNAME)", or nothing for a signal without a name (the real-time ones). glibc's
// abbreviations are the Linux names, except that it calls 29 POLL where Linux says IO.
std::string signal_name_suffix(int signal) {
  const char* name = signal == SIGIO ? "IO" : ::sigabbrev_np(signal);
  return name ? std::string(" (SIG") + name + ")" : std::string();
}

}  // namespace

std::expected<void, std::string> print_with_lp(const std::string& queue, const Document& document) {
  auto path = write_fallback_file(document);
  if (!path) return std::unexpected(std::move(path.error()));
  return run_lp(queue, *path);
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "signal: " + std::to_string(signal) + signal_name_suffix(signal) +
           (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status);
    return "stopped (not terminated) by signal: " + std::to_string(signal) +
           signal_name_suffix(signal);
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(status));
  return "unrecognised wait status: " + std::to_string(status) + " " + hex;
}

std::string fallback_file_name(std::string_view extension,
                               std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const long long ns =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(kFallbackPrefix) + std::to_string(ns) + "." + std::string(extension);
}

}  // namespace quillmar::print
