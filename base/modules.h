// Shared modules loaded only when needed: in an installed bundle they live in
// <bundle>/lib/quillmar-agent/, in a build tree beside the executable. The updater replaces
// the bundle as a whole, so a module always comes with its own executable. A loaded module
// stays loaded for the life of the process.
//
// Thread contract: any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Where modules are looked for, in order, for the executable at exe:
// <exe folder>/../lib/quillmar-agent, then <exe folder>.
std::vector<std::filesystem::path> module_dirs(const std::filesystem::path& exe);

// Loads file from the first of dirs that holds it and returns the address of its symbol
// entry.
std::expected<void*, std::string> load_module(std::span<const std::filesystem::path> dirs,
                                              std::string_view file, const char* entry);

// The same, from the module_dirs of the running executable, found at each load rather than
// once at start (so not a part of the configuration): the first start after an older
// install moves its bundle into a version folder, and modules come from where the
// executable is now.
std::expected<void*, std::string> load_module(std::string_view file, const char* entry);

// Why a loaded module that names another version than this build's (expected) is refused.
std::string wrong_module_version(std::string_view file, std::string_view version,
                                 std::string_view expected);

}  // namespace quillmar
