// Parts of the shell that are loaded only when needed, as shared modules (base/modules.h
// says where they are looked for and how they are loaded).
//
// Thread contract: any thread.
#pragma once

#include "base/modules.h"

namespace quillmar::shell {

using quillmar::load_module;
using quillmar::module_dirs;
using quillmar::wrong_module_version;

// The version a module is stamped with when it is built: the agent's own, set by the
// build (QUILLMAR_MODULE_VERSION), so that a module carries no configuration of its own.
#ifdef QUILLMAR_MODULE_VERSION
inline constexpr char kModuleVersion[] = QUILLMAR_MODULE_VERSION;
#endif

}  // namespace quillmar::shell
