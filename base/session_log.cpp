#include "base/session_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/unique_fd.h"

namespace quillmar::session_log {

namespace {

// Closed, or /dev/null: nobody reads it.
bool unread() {
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return errno == EBADF;
  struct stat null {};
  return S_ISCHR(err.st_mode) && ::stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev;
}

// A stream to journald: the header (identifier, unit, priority 6 "info", no level prefix,
// not forwarded to syslog, the kernel log or the console), then the lines as they come.
UniqueFd journal_stream(std::string_view identifier) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kJournalSocket, sizeof kJournalSocket);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string header(identifier);
  header.append("\n\n6\n0\n0\n0\n0\n");
  if (file::write_all(fd.get(), header) != 0) return {};
  ::shutdown(fd.get(), SHUT_RD);
  return fd;
}

UniqueFd session_error_log(const std::filesystem::path& path) {
  if (path.empty()) return {};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return {};
  return fd;
}

}  // namespace

Route route_unread_stderr(std::string_view identifier, const std::filesystem::path& error_log) {
  if (!unread()) return Route::kLeftAlone;
  Route route = Route::kJournal;
  UniqueFd target = journal_stream(identifier);
  if (!target) {
    route = Route::kSessionErrorLog;
    target = session_error_log(error_log);
  }
  if (!target) return Route::kNowhere;
  // dup2 clears close-on-exec: a restart keeps the same standard error.
  if (::dup2(target.get(), STDERR_FILENO) < 0) return Route::kNowhere;
  return route;
}

}  // namespace quillmar::session_log
