// The update log: "update-log.txt" in the log directory, one "[{seconds}] {message}\n"
// line per event, holding at most the newest 64 KiB, cut at a line start.
//
// Thread contract: log_update_event may be called from any thread. Writers in this
// process are serialised (read, append, cut and replace happen under one mutex), so
// overlapping update runs never lose a line. It blocks on file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillmar::updates {

inline constexpr char kUpdateLogName[] = "update-log.txt";
inline constexpr size_t kUpdateLogLimit = 65536;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Appends one line for `message` (a text without line breaks). Creates the directory
// (0700) when missing; the file is 0600. An unreadable or non-UTF-8 log starts over.
// Never fails: every file error is ignored. A null clock means the system clock.
void log_update_event(const std::filesystem::path& log_dir, std::string_view message,
                      const Clock& clock = {});

// Removes the temporary copies of the log that a kill during log_update_event left; call
// it at start, before anything logs.
void remove_update_log_leftovers(const std::filesystem::path& log_dir);

// The pure part: `log` with the line for `message` at `seconds` appended, then cut to
// at most kUpdateLogLimit bytes at a line start.
std::string append_log_line(std::string log, std::uint64_t seconds, std::string_view message);

// Whole seconds since 1970-01-01 UTC; 0 for a time before that.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace quillmar::updates
