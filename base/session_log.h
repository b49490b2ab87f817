// Where the diagnostic lines go when nobody reads standard error: a program started by a
// desktop launcher or an install script often has it on /dev/null (or closed), so that a
// support person would find nothing. Then standard error becomes a stream of the session's
// journal (systemd-journald's stdout socket), where `journalctl --user -t <identifier>`
// finds the lines, or else the session's error log (~/.xsession-errors) when the session
// keeps one. A standard error that goes anywhere else (a terminal, a file, a pipe, a
// journal stream a launcher gave) is someone's and is left alone. No file of our own is made.
//
// Thread contract: main thread, at start, before any other thread writes to standard error.
// The new standard error is inherited as the old one would be (by a restart, say).
#pragma once

#include <filesystem>
#include <string_view>

namespace quillmar::session_log {

enum class Route { kLeftAlone, kJournal, kSessionErrorLog, kNowhere };

inline constexpr char kJournalSocket[] = "/run/systemd/journal/stdout";

// identifier: the name the journal files the lines under; error_log: the session's error
// log, used only if it exists as a regular file of this user's.
Route route_unread_stderr(std::string_view identifier, const std::filesystem::path& error_log);

}  // namespace quillmar::session_log
