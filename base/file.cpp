#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quillmar::file {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// Flushes the folder that holds path, so that a rename into it outlasts a power cut.
// File systems that cannot flush a folder (EINVAL) keep what they can.
int sync_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The error is saved before close, which may change errno.
  int err = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  ::close(fd);
  return err;
}
}  // namespace

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  return read_all(path, static_cast<std::size_t>(-1));
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                     std::size_t max_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    // A file that grows while it is read (or one whose size fstat cannot tell).
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::error_code append(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err == 0 ? std::error_code() : std::error_code(err, std::generic_category());
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would otherwise repeat forever, as bytes is never empty here.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::error_code replace_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   Durability durability) {
  // The same folder keeps both names on one file system, which rename needs. mkostemp overwrites
  // the six X in place, so tmp then holds the real name.
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  int err = write_all(fd, bytes);
  // The data must reach the disk before the rename, or a power cut could leave the new name on an
  // incomplete file. From here on the first error is the one kept.
  if (!err && durability == Durability::kDisk && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return {err, std::generic_category()};
  }
  if (durability == Durability::kDisk) {
    // The temporary name is gone by now, so there is nothing to unlink on this failure.
    if (int sync_err = sync_parent(path)) return {sync_err, std::generic_category()};
  }
  return {};
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& path) {
  if (!path.has_filename()) return 0;
  // For state.json the base is "state.json.", 11 characters, so state.json.a1B2c3 with its 17
  // matches, while state.json.bak does not.
  const std::string base = path.filename().string() + ".";
  const std::filesystem::path parent = path.parent_path();
  DIR* stream = ::opendir(parent.empty() ? "." : parent.c_str());
  if (stream == nullptr) return 0;
  const int dir_fd = ::dirfd(stream);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // mkostemp's suffix: six of [A-Za-z0-9].
    if (name.size() != base.size() + 6 || !name.starts_with(base)) continue;
    const std::string_view suffix = name.substr(base.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      continue;
    }
    struct stat st {};
    // Without following links, a symbolic link shows up as a link and fails the regular-file test
    // below.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

std::error_code create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{}
                               : std::error_code{EEXIST, std::generic_category()};
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_dirs(parent, mode)) return ec;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return last_error();
  return {};
}

}  // namespace quillmar::file
