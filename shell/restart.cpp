/*
 * Marks the descriptors above standard error close-on-exec and then execs the given program in
 * this process. One close_range call does the marking where the kernel supports it, otherwise each
 * open descriptor is marked in turn.
 */
#include "shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"

namespace quillmar::shell {

namespace {

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void mark_descriptors_cloexec() {
  // With this flag the call only marks the range and closes nothing, so the descriptors stay
  // usable if exec fails.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the descriptor table instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not wholly a number, such as "." and "..".
    if (*end != '\0' || end == entry->d_name || fd <= 2 || fd == own) continue;
    set_cloexec(static_cast<int>(fd));
  }
  ::closedir(dir);
}

}  // namespace

std::string replace_process(const std::filesystem::path& executable) {
  mark_descriptors_cloexec();
  const std::string path = executable.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  return os_error_text(errno);
}

}  // namespace quillmar::shell
