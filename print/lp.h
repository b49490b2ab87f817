// The fallback when CUPS did not take a job: the document is written to a fallback file
// and the system's `lp` prints it on the same queue, never on another printer.
//
// The fallback file, in temp_dir(): "quillmar-print-<ns since epoch>.pdf|png", created
// exclusively (O_EXCL, O_NOFOLLOW, mode 0600, a fresh time stamp on a name clash), so a
// planted file or link is never followed or truncated; left for sweep_temp_dir, since `lp`
// may still be reading it when it exits.
//
// `lp` is found through PATH, inherits standard input, output and error, and gets no
// other descriptor of the agent. print_with_lp blocks until it has exited; safe from
// several threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "print/document.h"

namespace quillmar::print {

// Writes the fallback file and runs `lp -d QUEUE -- FILE`. The error is the fallback error
// text: the OS error text when the file could not be written, "failed to invoke OS print
// verb (lp): <OS error>" or "lp exited with status <exit_status_text>".
std::expected<void, std::string> print_with_lp(const std::string& queue,
                                               const Document& document);

// Pure parts, exposed for tests.

// A wait status as "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core
// dumped)"; signals without a name show only their number.
std::string exit_status_text(int wait_status);

// "quillmar-print-<ns>.<extension>"; ns is 0 before the epoch.
std::string fallback_file_name(std::string_view extension,
                               std::chrono::system_clock::time_point now);

}  // namespace quillmar::print
