// Removal of stale files of the agent from the temporary directory: what a crash or a kill
// left behind (a running agent removes its own files when it is done with them).
//
// sweep_temp_dir blocks on the file system for the length of one directory scan; it is
// safe from any thread. An entry is removed when its own modification time (for a link,
// the link's) is not in the future and at least 3600 whole seconds old, and it is
//   - a fallback file: its name is valid UTF-8, starts with "quillmar-print-" and its
//     extension is exactly "pdf" or "png"; a regular file, or a symbolic link to one; or
//   - a submission file or FIFO, or a raw document's file: "quillmar-submit-" or
//     "quillmar-raw-" and a suffix of ASCII letters and digits only; a regular file or a
//     FIFO (never a link), owned by this process's user.
// Only the directory entry is removed: a link is unlinked, never its target. Every failure
// is skipped silently; only successful removals are counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/runtime.h"

namespace quillmar::print {

// Sweeps temp_dir() at the current wall-clock time; returns the number of files removed.
std::uint64_t sweep_temp_dir();

// Sweeps dir as if the time were now.
std::uint64_t sweep_temp_dir(const std::string& dir, std::chrono::system_clock::time_point now);

// Sweeps at once, then every hour after the end of the previous sweep, for as long as the
// executor runs; logs "swept N stale print spool file(s)" when N is not 0. Each scan runs
// on the runtime's blocking pool, so a slow folder never holds a network thread. Start it
// with runtime.spawn(); it never returns while the runtime lives, and ends quietly when
// its timer is cancelled.
boost::asio::awaitable<void> sweep_task(Runtime& runtime);

}  // namespace quillmar::print
