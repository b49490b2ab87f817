#include "shell/process.h"

#include <dirent.h>
#include <fcntl.h>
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

bool assigns(std::string_view kv, std::string_view name) {
  return kv.starts_with(name) && kv.size() > name.size() && kv[name.size()] == '=';
}

// This process's environment without the names `unset`.
std::vector<std::string> environment_without(const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool dropped = false;
    for (const std::string& name : unset) dropped = dropped || assigns(kv, name);
    if (!dropped) env.emplace_back(kv);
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

// Starts the companion as a grandchild and waits until it has replaced its image (or
// failed to). Its descriptors are closed here afterwards either way.
bool start_companion(const Companion& companion, std::vector<std::string> env) {
  env.insert(env.end(), companion.env.begin(), companion.env.end());
  std::string path = companion.executable.string();
  std::vector<std::string> args = {path};
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int exec_done[2];  // its write end closes when the companion's exec succeeds or it dies
  bool started = ::pipe2(exec_done, O_CLOEXEC) == 0;
  // Between fork and exec only async-signal-safe calls: other threads may hold locks.
  const pid_t child = started ? ::fork() : -1;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    for (int fd : companion.keep_fds) ::fcntl(fd, F_SETFD, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (started) {
    ::close(exec_done[1]);
    int status = 0;
    started = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    char byte;
    while (started && ::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
  }
  for (int fd : companion.keep_fds) ::close(fd);
  return started;
}

}  // namespace

std::string replace_this_process(const ExecPlan& plan) {
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  std::fflush(nullptr);
  std::vector<std::string> env = environment_without(plan.unset);
  bool watched = false;
  if (plan.companion) {
    watched = start_companion(*plan.companion, env);
    if (!watched) diag::line("unable to start the watcher of the restart: restarting unwatched");
  }
  if (plan.stderr_fd >= 0) {
    if (watched) ::dup2(plan.stderr_fd, STDERR_FILENO);
    ::close(plan.stderr_fd);
  }
  for (int fd : plan.keep_fds) ::fcntl(fd, F_SETFD, 0);
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  std::string path = plan.executable.string();
  std::vector<std::string> args = {path};
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  ::execve(path.c_str(), argv.data(), envp.data());
  return "unable to run " + path + ": " + os_error_text(errno);
}

void restart_into(const ExecPlan& plan) {
  diag::line("failed to restart: " + replace_this_process(plan));
}

}  // namespace quillmar::shell
