// The print service as request handling sees it: printing documents, listing the printers
// and asking after jobs, in print's own types (handle_message maps them to the wire's). The
// system's is print::dispatch, print::list_printer_names, print::list_printer_details,
// print::job_progress and print::find_job_named; tests of the request policy pass their own.
//
// Every call may block on the print service and is made from the blocking pool, possibly
// from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/job.h"
#include "print/job_status.h"
#include "print/printer_details.h"

namespace quillmar::server {

// A printed job: the job CUPS made, when the print service could tell it.
using Submitted = std::optional<print::JobRef>;

class PrintService {
 public:
  virtual ~PrintService() = default;

  // As print::dispatch: the error is the text for the web app.
  virtual std::expected<Submitted, std::string> print(std::optional<std::string_view> printer,
                                                      std::string_view format,
                                                      std::string_view data_base64,
                                                      const print::JobOptions& options) const = 0;

  // As print::dispatch_raw: the bytes go to the printer unchanged.
  virtual std::expected<Submitted, std::string> print_raw(
      std::optional<std::string_view> printer, std::string_view data_base64,
      const print::JobOptions& options) const = 0;

  // As print::find_job_named.
  virtual std::expected<Submitted, std::string> find_job_named(std::string_view name) const = 0;

  // As print::list_printer_names.
  virtual std::vector<std::string> printer_names() const = 0;

  // As print::list_printer_details.
  virtual std::vector<print::PrinterStatus> printer_details() const = 0;

  // As print::job_progress.
  virtual print::JobProgress job_progress(const print::JobRef& job) const = 0;

  // The scheduler's destinations may have changed (a notification said so): the next print
  // looks them up afresh. Never blocks; safe from any thread. The system's print service
  // finds printers from what it knows (print/printer_lookup.h); others need not.
  virtual void printers_changed() const {}
};

// The system's print service (CUPS, with `lp` as the fallback). It holds no state; app::run
// makes the one the agent uses and hands it down in SharedState.
std::shared_ptr<const PrintService> make_system_print_service();

}  // namespace quillmar::server
