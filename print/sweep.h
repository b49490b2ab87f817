// Removal of stale fallback files from the temporary directory.
//
// sweep_temp_dir blocks on the file system for the length of one directory scan; it is
// safe from any thread. A file is removed when all hold: its name is valid UTF-8 and
// starts with "quillmar-print-" and its extension is exactly "pdf" or "png"; it is a
// regular file, or a symbolic link to one; its own modification time (for a link, the
// link's) is not in the future and at least 3600 whole seconds old. Only the directory
// entry is removed: a link is unlinked, never its target. Every failure is skipped
// silently; only successful removals are counted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace quillmar::print {

// Sweeps temp_dir() at the current wall-clock time; returns the number of files removed.
std::uint64_t sweep_temp_dir();

// Sweeps dir as if the time were now.
std::uint64_t sweep_temp_dir(const std::string& dir, std::chrono::system_clock::time_point now);

// Sweeps at once, then every hour after the end of the previous sweep, for as long as the
// executor runs; logs "swept N stale print spool file(s)" when N is not 0. Start it
// detached (co_spawn with detached) on the shared runtime; it never returns while the
// executor lives, and ends quietly when its timer is cancelled.
boost::asio::awaitable<void> sweep_task();

}  // namespace quillmar::print
