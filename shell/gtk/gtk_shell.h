// The desktop shell on GTK 3: an Ayatana AppIndicator tray and the status window, whose
// page is served from memory. When the display cannot be opened it starts the headless
// shell instead.
//
// It is a module of its own (libquillmar_shell_gtk.so), loaded by DesktopPlatform only when
// a display is named, so an agent without one never maps GTK. Its calls into the agent
// resolve against the executable, which exports its symbols; the module is only ever used
// with the executable it was built with (both live in the same bundle), which the version
// in its entry checks. The web view is a further module (shell/gtk/webview.h), loaded at
// the first show of the window.
//
// Thread contract: start on the main thread. GTK is touched only on the main thread; the
// handles it gives out post their work there. This header holds no GTK type.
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
