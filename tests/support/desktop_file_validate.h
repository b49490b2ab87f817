// desktop-file-validate on a desktop entry: what it says, less the one complaint of
// versions before 0.27 (Debian 12 has 0.26), which do not know the SingleMainWindow key of
// Desktop Entry 1.5. Empty: the entry passes.
#pragma once

#include <filesystem>
#include <string>

namespace quillmar::test_support {

std::string desktop_file_complaints(const std::filesystem::path& entry);

}  // namespace quillmar::test_support
