#include "print/dispatch.h"

#include <system_error>
#include <thread>

#include "base/base64.h"
#include "print/destinations.h"
#include "print/device_label.h"
#include "print/document.h"
#include "print/job_status.h"
#include "print/lp.h"
#include "print/print_error.h"
#include "print/printer_lookup.h"
#include "print/submission.h"

namespace quillmar::print {
namespace {

// Payloads larger than this are validated on a thread of their own while the printer is
// looked up; below, a thread costs more than it saves.
constexpr std::size_t kParallelValidation = 4 << 20;

// Validates the payload and, meanwhile, runs look_up (which mostly waits for the
// scheduler) on this thread, so that it keeps this thread's libcups connection. A small
// payload is validated first and look_up runs only when it is valid.
template <typename LookUp>
std::expected<void, std::string> validate_while(std::string_view data_base64, LookUp& look_up) {
  std::expected<void, std::string> valid;
  std::optional<std::thread> validator;
  if (data_base64.size() > kParallelValidation) {
    try {
      validator.emplace([&valid, data_base64] { valid = base64::validate(data_base64); });
    } catch (const std::system_error&) {
      // Without a thread, one after the other.
    }
  }
  if (!validator) {
    valid = base64::validate(data_base64);
    if (valid) look_up();
    return valid;
  }
  look_up();
  validator->join();
  return valid;
}

// The steps after the format check: payload, printer, CUPS, then `lp`.
std::expected<std::optional<JobRef>, std::string> print_document(
    PrinterLookup& printers, std::optional<std::string_view> printer, const Document& document,
    const JobOptions& options) {
  // The whole payload is checked before anything is submitted, and a bad payload is
  // reported before an unknown printer; it is decoded only into the files that carry it.
  std::optional<PrintDestination> destination;
  auto look_up = [&] { destination = printer ? printers.find(*printer) : printers.find_default(); };
  auto not_found = [&] {
    if (printer) return std::unexpected(print_error(PrintFault::kPrinterNotFound, *printer));
    return std::unexpected(print_error(PrintFault::kNoDefaultPrinter));
  };
  auto valid = validate_while(document.data_base64, look_up);
  if (!valid) return std::unexpected(print_error(PrintFault::kInvalidPayload, valid.error()));
  if (!destination) return not_found();

  // A label printer's dots and copies (device_label.h); most documents go as they came.
  auto fitted = fit_for_device(*destination, document, options);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  Document sent = document;
  const JobOptions& sent_options = *fitted ? (*fitted)->options : options;
  if (*fitted && (*fitted)->data_base64) {
    sent.data_base64 = *(*fitted)->data_base64;
    sent.extension = "pdf";
  }

  // One road: decoded once into the submission file (or fed through a FIFO, or sent from
  // memory), which the fallback takes over when CUPS refuses the job.
  PreparedDocument prepared(sent);
  auto driver = submit_to_cups(*destination, prepared, sent_options);
  if (!driver && refused_for_missing_queue(driver.error())) {
    // The queue went since it was looked up (removed, or renamed): look again, as a lookup
    // at this moment would have.
    printers.note_change();
    look_up();
    if (!destination) return not_found();
    driver = submit_to_cups(*destination, prepared, sent_options);
  }
  // cupsPrintFile made a queue for a printer only DNS-SD knew.
  if (driver && !destination->scheduler_queue) printers.note_change();
  if (driver) return JobRef{destination->queue_name, *driver};
  if (options.name) {
    // No job number is no refusal: the scheduler may have taken the job and its reply been
    // lost. A job with a name of its own ("once") is looked for before `lp` could print it
    // a second time; when the scheduler cannot tell, nothing more is printed.
    auto taken = find_job_named(*options.name);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(*taken);
  }
  auto fallback = print_with_lp(destination->queue_name, prepared, sent_options);
  if (fallback) return std::move(*fallback);
  return std::unexpected(print_error(PrintFault::kBothFailed, driver.error(), fallback.error()));
}

}  // namespace

std::string unsupported_format_text(std::string_view format) {
  return print_error(PrintFault::kUnsupportedFormat, format);
}

std::expected<std::optional<JobRef>, std::string> dispatch(PrinterLookup& printers,
                                                           std::optional<std::string_view> printer,
                                                           std::string_view format,
                                                           std::string_view data_base64,
                                                           const JobOptions& options) {
  if (format != "png" && format != "pdf") return std::unexpected(unsupported_format_text(format));
  return print_document(printers, printer, {.data_base64 = data_base64, .extension = format},
                        options);
}

std::expected<std::optional<JobRef>, std::string> dispatch_raw(
    PrinterLookup& printers, std::optional<std::string_view> printer, std::string_view data_base64,
    const JobOptions& options) {
  return print_document(printers, printer,
                        {.data_base64 = data_base64, .extension = {}, .raw = true},
                        {.copies = {}, .media = {}, .name = options.name});
}

std::expected<std::optional<JobRef>, std::string> dispatch(std::optional<std::string_view> printer,
                                                           std::string_view format,
                                                           std::string_view data_base64,
                                                           const JobOptions& options) {
  PrinterLookup asking_each_time(std::chrono::steady_clock::duration::zero(),
                                 std::chrono::steady_clock::duration::zero());
  return dispatch(asking_each_time, printer, format, data_base64, options);
}

std::expected<std::optional<JobRef>, std::string> dispatch_raw(
    std::optional<std::string_view> printer, std::string_view data_base64,
    const JobOptions& options) {
  PrinterLookup asking_each_time(std::chrono::steady_clock::duration::zero(),
                                 std::chrono::steady_clock::duration::zero());
  return dispatch_raw(asking_each_time, printer, data_base64, options);
}

}  // namespace quillmar::print
