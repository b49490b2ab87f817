// The agent's built-in configuration: the record the application shell is built from.
// Nothing of it is read at run time; the build settings (build_settings.h) supply the
// identifier, version and update feed.
#pragma once

#include <memory>

#include "shell/config.h"

namespace quillmar::config {

inline constexpr char kProductName[] = "Quillmar Agent";
inline constexpr char kMainWindow[] = "main";
inline constexpr char kPageKey[] = "/index.html";

// Safe from any thread; allocates, so it may throw std::bad_alloc.
std::unique_ptr<const shell::Config> built_in();

}  // namespace quillmar::config
