// Gzip-compressed tar archives built entry by entry with libarchive, so tests can make
// packages no well-behaved tool would (names with "..", absolute names, links out).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmar::test_support {

struct TarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name;
  Type type = Type::kFile;
  std::string content;  // kFile
  std::string link;     // kSymlink, kHardlink: the target
  int mode = 0644;
};

inline TarEntry file(std::string name, std::string content, int mode = 0644) {
  return {std::move(name), TarEntry::Type::kFile, std::move(content), {}, mode};
}
inline TarEntry dir(std::string name, int mode = 0755) {
  return {std::move(name), TarEntry::Type::kDir, {}, {}, mode};
}
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Type::kSymlink, {}, std::move(target), 0777};
}
inline TarEntry hardlink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Type::kHardlink, {}, std::move(target), 0644};
}
inline TarEntry fifo(std::string name) {
  return {std::move(name), TarEntry::Type::kFifo, {}, {}, 0644};
}

std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace quillmar::test_support
