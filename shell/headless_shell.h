// The shell without a display: start at login, the single instance and the data folder
// work as usual, but there is no window and no tray (menu items only keep their texts).
// The main loop is a queue of work run on the main thread; SIGINT and SIGTERM end it
// with 0.
//
// Thread contract: start_headless on the main thread, once per process (it installs the
// process's SIGINT and SIGTERM handlers); the Shell as in shell/shell.h.
#pragma once

#include <expected>
#include <string>

#include "shell/config.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace quillmar::shell {

// desktop_failure: why the desktop shell did not load on a named display, if it did not
// (Shell::desktop_failure).
std::expected<Started, std::string> start_headless(Config config, const Launch& launch,
                                                   std::string desktop_failure = {});

}  // namespace quillmar::shell
