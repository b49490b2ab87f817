/*
 * Picks the directory afresh per call; an empty TMPDIR counts as unset.
 */
#include "print/temp_dir.h"

#include <cstdlib>

namespace quillmar::print {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

}  // namespace quillmar::print
