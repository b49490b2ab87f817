// The agent's built-in configuration: what its shell is started with. The build settings
// (build_settings.h) supply the identifier.
#pragma once

#include "shell/config.h"

namespace quillmar::config {

inline constexpr char kProductName[] = "Quillmar Agent";

// Safe from any thread; allocates, so it may throw std::bad_alloc.
shell::Config built_in();

}  // namespace quillmar::config
