#include "base/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"

namespace quillmar::diag {

void line(std::string_view text) {
  std::string out;
  // 16 bytes of prefix plus the newline.
  out.reserve(text.size() + 17);
  out.append("quillmar-agent: ").append(text).push_back('\n');
  (void)file::write_all(STDERR_FILENO, out);
}

std::string quote(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('"');
  for (unsigned char c : path) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quillmar::diag
