// An owned file descriptor, closed when its owner goes: a file, a FIFO end, a socket, an
// eventfd. One owner at a time (movable, not copyable); like the int it wraps, not
// synchronised.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmar {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes fd, or nothing when fd is negative (a failed open), so that the result of a
  // system call can be wrapped before it is checked.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor over to the caller, who closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (its error ignored) and takes fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }

  // Closes now, for callers that must know whether the last writes reached the file:
  // 0, or the errno of close. Linux releases the descriptor even when close fails, and an
  // EINTR is no loss of data, so that counts as closed.
  int close() noexcept {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace quillmar
