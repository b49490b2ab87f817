// Print dispatch: one document from the web app to a CUPS queue, with the system's `lp`
// as the fallback.
//
// dispatch blocks until CUPS has taken the job or `lp` has exited; run it off the network
// threads. It keeps no state and is safe from several threads at once (see
// destinations.h for libcups and threads). Files, all in temp_dir():
//   - the submission file handed to cupsPrintFile, "quillmar-submit-" and a random name,
//     mode 0600, created exclusively and removed as soon as cupsPrintFile returns. Up to
//     1 MiB it is a file; beyond, a FIFO that a helper thread decodes into while CUPS
//     reads, so a large document never lands on disk or in the page cache, and decoding
//     overlaps the transfer (a file again where no FIFO can be made);
//   - the fallback file handed to `lp`: "quillmar-print-<ns since epoch>.pdf|png", created
//     exclusively (O_EXCL, O_NOFOLLOW, mode 0600, a fresh time stamp on a name clash), so a
//     planted file or link is never followed or truncated; left for sweep_temp_dir, since
//     `lp` may still be reading it when it exits.
// `lp` is found through PATH, inherits standard input, output and error, and gets no
// other descriptor of the agent.
// Memory: the decoded document is never held whole. The payload is validated first (a
// bad payload is reported before an unknown printer; one over 4 MiB is validated on a
// thread of its own while the printer is looked up), then decoded a piece of
// 192 KiB at a time straight into each file; a request costs its payload plus a piece
// (and the FIFO's 1 MiB of pipe while it is in use).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::print {

// Prints data_base64 (canonical base64 of a PDF or PNG document) on the named printer
// (matched as find_printer_by_name does) or, without a name, on the default printer.
// The error is the text for the web app: "unsupported format ...", "invalid base64
// payload: ...", "printer not found: ...", "no default printer configured on this system"
// or "print failed via printer driver (...); OS print-verb fallback also failed (...)".
std::expected<void, std::string> dispatch(std::optional<std::string_view> printer,
                                          std::string_view format, std::string_view data_base64);

// Pure parts, exposed for tests.

// "unsupported format 'F' (expected one of [\"png\", \"pdf\"])".
std::string unsupported_format_text(std::string_view format);

// A wait status as "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core
// dumped)"; signals without a name show only their number.
std::string exit_status_text(int wait_status);

// "quillmar-print-<ns>.pdf" for format "pdf", else ".png"; ns is 0 before the epoch.
std::string fallback_file_name(std::string_view format, std::chrono::system_clock::time_point now);

}  // namespace quillmar::print
