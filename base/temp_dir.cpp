/*
 * Judges TMPDIR by its first character alone, so an empty value gives /tmp.
 */
#include "base/temp_dir.h"

#include <cstdlib>

namespace quillmar {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir == '/' ? std::string(dir) : std::string("/tmp");
}

}  // namespace quillmar
