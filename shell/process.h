// Replacing the agent's process with another executable, as a restart after an update does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace quillmar::shell {

// A watched restart hands these to the two programs (see Watcher in shell.h): the
// watcher finds its note and its end of the socket pair, and the new program's process
// id; the new program finds its end of the pair.
inline constexpr char kWatchNoteEnv[] = "QUILLMAR_UPDATE_WATCH";
inline constexpr char kWatchFdEnv[] = "QUILLMAR_UPDATE_WATCH_FD";
inline constexpr char kWatchPidEnv[] = "QUILLMAR_UPDATE_WATCH_PID";
inline constexpr char kReportFdEnv[] = "QUILLMAR_UPDATE_REPORT_FD";
// Set by a watcher that rolled an update back, for the version it starts again.
inline constexpr char kRolledBackEnv[] = "QUILLMAR_UPDATE_ROLLED_BACK";

// Marks every descriptor above 2 close-on-exec (the instance lock and the sockets must
// not outlive this image) and replaces this process with executable, without arguments.
// With a watcher, first starts it (detached: a grandchild, not our child) and waits
// until it has replaced its own image, so that nothing of ours (the lock, the sockets)
// lives on in it; when it cannot be started, the restart goes on unwatched. Returns only
// when the replacement fails, with the reason.
std::string replace_this_process(const std::filesystem::path& executable,
                                 const std::optional<Watcher>& watcher = std::nullopt);

// The restart at the end of the agent's loop: replace_this_process, and when that fails
// the line "failed to restart: {reason}"; then returns.
void restart_into(const std::filesystem::path& executable,
                  const std::optional<Watcher>& watcher = std::nullopt);

}  // namespace quillmar::shell
