#include "shell/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/diag.h"
#include "base/os_error.h"

namespace quillmar::shell {

std::string replace_this_process(const std::filesystem::path& executable) {
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  std::fflush(nullptr);
  std::string path = executable.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  return "unable to run " + path + ": " + os_error_text(errno);
}

void restart_into(const std::filesystem::path& executable) {
  diag::line("failed to restart: " + replace_this_process(executable));
}

}  // namespace quillmar::shell
