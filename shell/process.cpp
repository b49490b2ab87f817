/*
 * Replaces the running process with another executable, optionally with a watcher started beside
 * it. The descriptors are marked close-on-exec first, then the watcher is started, then this
 * process execs. A socket pair links the two programs: the watcher inherits one end and the new
 * program the other, each learning its descriptor number from an environment variable.
 */
#include "shell/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/os_error.h"

extern char** environ;

namespace quillmar::shell {

namespace {

// This process's environment without the hand-over variables of an earlier restart.
std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool ours = false;
    for (std::string_view name : {kWatchNoteEnv, kWatchFdEnv, kWatchPidEnv, kReportFdEnv}) {
      // The '=' must follow directly, because kWatchNoteEnv is a prefix of two other names: in
      // QUILLMAR_UPDATE_WATCH_FD=5 the next character is '_', so only kWatchFdEnv matches it.
      if (kv.starts_with(name) && kv.size() > name.size() && kv[name.size()] == '=') ours = true;
    }
    if (!ours) env.emplace_back(kv);
  }
  return env;
}

// The result points into strings, which must outlive it and stay unchanged. The closing null is
// what exec needs to find the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string assignment(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append("=").append(value);
  return out;
}

// Starts the watcher as a grandchild and waits until it has replaced its image (or
// failed to). Returns our end of the socket pair, or -1 when nothing was started.
int start_watcher(const Watcher& watcher, std::vector<std::string> env) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int exec_done[2];  // its write end closes when the watcher's exec succeeds or it dies
  if (::pipe2(exec_done, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  env.push_back(assignment(kWatchNoteEnv, watcher.note));
  // A descriptor keeps its number across fork and exec, so it can be written down before the
  // watcher exists.
  env.push_back(assignment(kWatchFdEnv, std::to_string(pair[1])));
  env.push_back(assignment(kWatchPidEnv, std::to_string(::getpid())));
  std::string path = watcher.executable.string();
  std::vector<std::string> args = {path};
  std::vector<char*> argv = pointers(args);
  // Both arrays are built before the fork because allocating memory is not async-signal-safe.
  std::vector<char*> envp = pointers(env);

  // Between fork and exec only async-signal-safe calls: other threads may hold locks.
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    // The child in between exits at once, which detaches the watcher from us. Its exit code tells
    // only whether the second fork worked.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::fcntl(pair[1], F_SETFD, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(exec_done[1]);
  ::close(pair[1]);
  int status = 0;
  bool started = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0;
  char byte;
  // Nobody writes to this pipe: read returns 0 once the last write end is closed, which is why
  // ours had to be closed above. A failed exec ends the wait too and still counts as started.
  while (started && ::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  if (!started) {
    ::close(pair[0]);
    return -1;
  }
  return pair[0];
}

}  // namespace

std::string replace_this_process(const std::filesystem::path& executable,
                                 const std::optional<Watcher>& watcher) {
  // This comes before the watcher starts, so its exec drops the marked descriptors as well.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  std::fflush(nullptr);
  std::vector<std::string> env = own_environment();
  if (watcher) {
    // The watcher gets a copy of env, so its three variables do not reach the new program.
    const int report = start_watcher(*watcher, env);
    if (report >= 0) {
      ::fcntl(report, F_SETFD, 0);
      // The close-on-exec flag was just cleared on this end, so it stays open in the new program
      // under this number.
      env.push_back(assignment(kReportFdEnv, std::to_string(report)));
    } else {
      diag::line("unable to start the previous version to watch the update: restarting "
                 "unwatched");
    }
  }
  std::string path = executable.string();
  std::vector<std::string> args = {path};
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  ::execve(path.c_str(), argv.data(), envp.data());
  return "unable to run " + path + ": " + os_error_text(errno);
}

void restart_into(const std::filesystem::path& executable, const std::optional<Watcher>& watcher) {
  diag::line("failed to restart: " + replace_this_process(executable, watcher));
}

}  // namespace quillmar::shell
