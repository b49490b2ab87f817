// Handing a document to CUPS. A queue of the scheduler gets it in one Print-Job request; a
// printer that only DNS-SD knows so far, through cupsPrintFile, which first makes a queue
// for it.
//
// Three ways, picked by the document's size and where it goes:
//   - up to 1 MiB, to a queue of the scheduler: from memory, decoded a piece at a time
//     straight into the request (cupsSendRequest and cupsWriteRequestData); no file. The
//     job is titled, as the file would have been, "<temp_dir()>/quillmar-submit-" and a
//     random suffix. When CUPS refuses it, the fallback (lp.h) writes its own file;
//   - larger than the pipe: a FIFO that a helper thread decodes into while CUPS reads, so
//     that the document never lands on disk or in the page cache and decoding overlaps the
//     transfer;
//   - otherwise (a printer only DNS-SD knows, or no FIFO or thread to be had): a private
//     submission file in temp_dir(), "quillmar-submit-" and a random suffix, mode 0600,
//     created exclusively, written whole before CUPS reads it and removed as soon as CUPS
//     has taken it; when CUPS refuses the job it stays with the prepared document, for the
//     fallback to take over.
//
// Connections: every request goes over the calling thread's own connection to the
// scheduler (libcups's CUPS_HTTP_DEFAULT, see destinations.h), which stays open between
// jobs: nothing here connects per job. cupsPrintFile alone may open one of its own.
//
// Blocks until CUPS has taken the job or refused it; safe from several threads at once
// (see destinations.h for libcups and threads). Memory: a piece of the decoded document
// (document.h), and the FIFO's pipe while it is in use.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "print/destinations.h"
#include "print/document.h"
#include "print/job.h"

namespace quillmar::print {

// Submits the document to the destination's queue with options.name (or else the
// submission file's path) as its job title and the given options ("copies", "media", and
// "raw" for a raw document; none beyond those). Scaling and orientation go to a queue of the
// scheduler as the job's "print-scaling" and "orientation-requested" attributes, added as
// such; to a printer only DNS-SD knows, as cupsPrintFile options (geometry_options). The
// job number CUPS gave it; the error is the driver error text:
// "cupsPrintFile" when CUPS did not take the job, or the OS error text when the
// submission file could not be made or written.
std::expected<int, std::string> submit_to_cups(const PrintDestination& destination,
                                               PreparedDocument& prepared,
                                               const JobOptions& options = {});

// Whether the scheduler refused the last submission on this thread because the queue does
// not exist (it was removed or renamed since it was looked up); driver_error is the text
// submit_to_cups gave.
bool refused_for_missing_queue(const std::string& driver_error);

// The options as CUPS takes them: name and value.
std::vector<std::pair<std::string, std::string>> cups_options(const Document& document,
                                                              const JobOptions& options);

// Scaling and orientation as cupsPrintFile options: "print-scaling" with its keyword,
// "orientation-requested" with its number.
std::vector<std::pair<std::string, std::string>> geometry_options(const JobOptions& options);

}  // namespace quillmar::print
