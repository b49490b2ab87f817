/*
 * Runs the validator and filters its output line by line, dropping lines that mention the quoted
 * SingleMainWindow key.
 */
#include "support/desktop_file_validate.h"

#include "support/run_program.h"

namespace quillmar::test_support {

std::string desktop_file_complaints(const std::filesystem::path& entry) {
  std::string said;
  const int status = run_program({"desktop-file-validate", entry.string()}, &said);
  std::string complaints;
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    const std::string line = said.substr(at, end - at);
    if (line.find("\"SingleMainWindow\"") == std::string::npos) complaints += line + "\n";
    at = end + 1;
  }
  // The status counts only when nothing was printed; otherwise a filtered complaint could still
  // fail the entry.
  if (status != 0 && said.empty())
    return "desktop-file-validate failed with status " + std::to_string(status) + "\n";
  return complaints;
}

}  // namespace quillmar::test_support
