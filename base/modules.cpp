/*
 * Finds a shared module on disk, loads it and hands back the address of one entry symbol. The
 * short load_module() resolves the running executable, derives the folders with module_dirs() and
 * passes them to the long one, which searches them in order. Failures come back as text.
 */
#include "base/modules.h"

#include <dlfcn.h>

#include <system_error>

#include "base/diag.h"
#include "base/os_error.h"

namespace quillmar {

namespace {

std::string dl_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

std::vector<std::filesystem::path> module_dirs(const std::filesystem::path& exe) {
  // For /opt/q/bin/agent this gives /opt/q/lib/quillmar-agent, then /opt/q/bin.
  auto dir = exe.parent_path();
  return {dir.parent_path() / "lib" / "quillmar-agent", dir};
}

std::expected<void*, std::string> load_module(std::span<const std::filesystem::path> dirs,
                                              std::string_view file, const char* entry) {
  for (const auto& dir : dirs) {
    auto path = dir / file;
    std::error_code ec;
    // A folder that can't be examined counts as not holding the file. Once a file is found the
    // search ends, even if loading it fails.
    if (!std::filesystem::exists(path, ec)) continue;
    // Every symbol bound now, so that a module that does not fit fails here and not at
    // some later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(dl_error());
    ::dlerror();
    void* symbol = ::dlsym(handle, entry);
    if (!symbol) return std::unexpected(dl_error());
    // The handle is never closed, so the address stays valid.
    return symbol;
  }
  std::string places;
  for (const auto& dir : dirs) {
    places += (places.empty() ? "" : " or ") + diag::quote(dir.string());
  }
  return std::unexpected(std::string(file) + " is not in " + places);
}

std::expected<void*, std::string> load_module(std::string_view file, const char* entry) {
  std::error_code ec;
  // Symbolic links are resolved, so the folders are relative to the real executable, not to a link
  // that started it.
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected("unable to resolve the running executable: " + os_error_text(ec));
  return load_module(module_dirs(exe), file, entry);
}

std::string wrong_module_version(std::string_view file, std::string_view version,
                                 std::string_view expected) {
  return std::string(file) + " is of version " + std::string(version) + ", not " +
         std::string(expected);
}

}  // namespace quillmar
