// The contract of the desktop shell's loadable module: its file, the name of its entry and
// the entry's type. DesktopPlatform (desktop_platform.h) loads the module through it; the
// GTK shell (shell/gtk/) implements it, defining the entry, so that shell/ names no
// toolkit file.
//
// The entry's calls into the agent resolve against the executable, which exports its
// symbols; the module is only ever used with the executable it was built with (both live
// in the same bundle), which the version in its entry checks.
#pragma once

#include "shell/shell.h"

extern "C" {

struct QuillmarShellGtk {
  const char* version;  // the agent version the module was built with
  // A platform that starts the GTK shell; the caller owns it and keeps argv alive.
  quillmar::shell::Platform* (*new_platform)(int argc, char** argv);
};

// The module's entry: `extern "C" const QuillmarShellGtk quillmar_shell_gtk`.
}

inline constexpr char kQuillmarShellGtkModule[] = "libquillmar_shell_gtk.so";
inline constexpr char kQuillmarShellGtkEntry[] = "quillmar_shell_gtk";
