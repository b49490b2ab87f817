// The desktop shell on GTK 3: an Ayatana AppIndicator tray and the status window, whose
// page is served from memory. When the display cannot be opened it starts the headless
// shell instead.
//
// It is a module of its own (libquillmar_shell_gtk.so), loaded by DesktopPlatform only when
// a display is named, so an agent without one never maps GTK. It implements the module
// contract of shell/desktop_module.h: gtk_shell.cpp defines the entry. The web view is a
// further module (shell/gtk/webview.h), loaded at the first show of the window.
//
// Thread contract: start on the main thread. GTK is touched only on the main thread; the
// handles it gives out post their work there. This header holds no GTK type.
#pragma once

#include "shell/desktop_module.h"
