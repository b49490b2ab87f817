// The fallback when CUPS did not take a job: the document is written to a fallback file
// and the system's `lp` prints it on the same queue, never on another printer.
//
// The fallback file, in temp_dir(): "quillmar-print-<ns since epoch>.pdf|png", created
// exclusively (O_EXCL, O_NOFOLLOW, mode 0600, a fresh time stamp on a name clash), so a
// planted file or link is never followed or truncated. A raw document (ZPL and the like)
// goes to `lp -o raw` through a private file instead, "quillmar-raw-" and a random suffix,
// mode 0600.
//
// The file is the submission file CUPS refused, renamed, when the prepared document still
// holds one; the document is decoded again when it went to CUPS from memory or through a
// FIFO (or no submission file could be written).
//
// Either file is removed once `lp` has exited, whether it printed or failed (`lp` has sent
// the bytes to the scheduler by then), and at once when it could not be written whole.
// Only a crash leaves one behind, for sweep_temp_dir.
//
// `lp` is found through PATH, inherits standard input and error, and gets no other
// descriptor of the agent; its standard output is read for the job it made ("request id
// is QUEUE-N ..."). print_with_lp blocks until it has exited; safe from several threads at
// once.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/document.h"
#include "print/job.h"

namespace quillmar::print {

// Writes the file and runs `lp -d QUEUE [OPTIONS] -- FILE`, with "-n COPIES", "-o
// media=MEDIA", "-o print-scaling=KEYWORD", "-o orientation-requested=N", "-o raw" and
// "-t NAME" where they apply, each option its own argument. The job `lp` reported, when its
// output names one. The error is the fallback error text: the OS error text when the file could not
// be written, "failed to invoke OS print verb (lp): <OS error>" or "lp exited with status
// <exit_status_text>".
std::expected<std::optional<JobRef>, std::string> print_with_lp(const std::string& queue,
                                                                PreparedDocument& prepared,
                                                                const JobOptions& options = {});

// Pure parts, exposed for tests.

// lp's arguments after the program name: the queue, the options, "--" and the file. "--"
// keeps a path or queue name that starts with "-" from being read as an option.
std::vector<std::string> lp_arguments(const std::string& queue, const Document& document,
                                      const JobOptions& options, const std::string& path);

// The job named in lp's output: the first word of the form QUEUE-N ("request id is
// labels-12 (1 file(s))"; translations keep that word).
std::optional<JobRef> job_from_lp_output(std::string_view output);

// A wait status as "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core
// dumped)"; signals without a name show only their number.
std::string exit_status_text(int wait_status);

// "quillmar-print-<ns>.<extension>"; ns is 0 before the epoch.
std::string fallback_file_name(std::string_view extension,
                               std::chrono::system_clock::time_point now);

}  // namespace quillmar::print
