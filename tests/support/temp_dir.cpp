/*
 * Gives tests folders that vanish with their owner, a redirect of standard error into a file, and
 * whole-file helpers. The redirect works on the descriptor, so it catches output from C stdio,
 * iostreams and child processes alike.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quillmar::test_support {

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so base holds the real name afterwards.
  std::string base = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
  if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps a link's target outside the tree from
    // being changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/quillmar-stderr-XXXXXX";
  int fd = ::mkstemp(name);
  file_ = name;
  ::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Both text() and the destructor come here. The flag stops a second call from closing a descriptor
// number that may since belong to something else.
void StderrCapture::restore() {
  if (restored_) return;
  restored_ = true;
  ::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
}

StderrCapture::~StderrCapture() {
  restore();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::string StderrCapture::text() {
  restore();
  return read_file(file_);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, which has_ended() relies on.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

}  // namespace quillmar::test_support
