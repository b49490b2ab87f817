#include "base/os_error.h"

#include <cstring>

namespace quillmar {

std::string os_error_text(int errnum) {
  // strerrordesc_np is thread-safe and, unlike strerror, never localised.
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "Unknown error " + std::to_string(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  return text;
}

}  // namespace quillmar
