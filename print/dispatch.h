// Print dispatch: one document from the web app to a CUPS queue, with the system's `lp`
// as the fallback. This is where the order of the checks lives (the texts for the web app
// are in print_error.h); submission.h hands the document to CUPS, lp.h runs the fallback.
//
// dispatch blocks until CUPS has taken the job or `lp` has exited; run it off the network
// threads. It finds the printer through the PrinterLookup it is given (printer_lookup.h:
// what the agent knows of the destinations, so that a Print asks for no list), keeps no
// state of its own and is safe from several threads at once (see destinations.h for
// libcups and threads). When the scheduler refuses a job because its queue went since the
// lookup, it looks again (once) and submits there, or answers "printer not found" as a
// lookup at that moment would have.
// Memory: the decoded document is never held whole. The payload is validated first (a
// bad payload is reported before an unknown printer; one over 4 MiB is validated on a
// thread of its own while the printer is looked up), then decoded a piece at a time
// straight into the request, file or FIFO that carries it (document.h); a request costs its
// payload plus a piece (and a FIFO's pipe while one is in use).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "print/job.h"
#include "print/printer_lookup.h"

namespace quillmar::print {

// Prints data_base64 (canonical base64 of a PDF or PNG document) on the named printer
// (matched as find_printer_by_name does) or, without a name, on the default printer.
// The error is the text for the web app: "unsupported format ...", "invalid base64
// payload: ...", "printer not found: ...", "no default printer configured on this system"
// or "print failed via printer driver (...); OS print-verb fallback also failed (...)".
// The job CUPS made for it, when known (`lp` may not say). Options reach CUPS as job
// options and `lp` as "-n" and "-o media=".
std::expected<std::optional<JobRef>, std::string> dispatch(PrinterLookup& printers,
                                                           std::optional<std::string_view> printer,
                                                           std::string_view format,
                                                           std::string_view data_base64,
                                                           const JobOptions& options = {});
// The same with a lookup that asks the scheduler for its list at every call.
std::expected<std::optional<JobRef>, std::string> dispatch(std::optional<std::string_view> printer,
                                                           std::string_view format,
                                                           std::string_view data_base64,
                                                           const JobOptions& options = {});

// dispatch for a document in the printer's own language (ZPL, EPL, ESC/POS...): no format
// to check; CUPS gets it as a raw document and `lp` with "-o raw", so it reaches the
// printer unchanged. The same checks, in the same order, with the same texts. Of the
// options, only the name applies.
std::expected<std::optional<JobRef>, std::string> dispatch_raw(
    PrinterLookup& printers, std::optional<std::string_view> printer, std::string_view data_base64,
    const JobOptions& options = {});
std::expected<std::optional<JobRef>, std::string> dispatch_raw(
    std::optional<std::string_view> printer, std::string_view data_base64,
    const JobOptions& options = {});

// Pure parts, exposed for tests.

// "unsupported format 'F' (expected one of [\"png\", \"pdf\"])".
std::string unsupported_format_text(std::string_view format);

}  // namespace quillmar::print
