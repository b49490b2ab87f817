// The setup step: runs once on the main thread when the event loop is ready. Loads the
// pairing state, starts the server, the sweep and the first update run, and builds the
// tray with its menu. Without a display it says so instead of building a tray.
#pragma once

#include <expected>
#include <string>

#include "app/tasks.h"
#include "shell/shell.h"

namespace quillmar::app {

// An error stops start-up; tasks already started are left to end with the process.
std::expected<void, std::string> setup(const shell::AppPtr& app, const Tasks& tasks);

// The line shown instead of a tray; the code is added when someone watches stderr.
inline constexpr char kNoDisplayLine[] = "no display, running without a tray";

}  // namespace quillmar::app
