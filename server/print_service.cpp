/*
 * Connects the PrintService interface to the free functions of the print layer, passing arguments
 * and results through unchanged. The one thing it keeps is a printer lookup: both kinds of print
 * consult it, and printers_changed() marks it, while the listings and job queries do without it.
 */
#include "server/print_service.h"

#include "print/destinations.h"
#include "print/dispatch.h"
#include "print/job_status.h"
#include "print/printer_details.h"
#include "print/printer_lookup.h"

namespace quillmar::server {

namespace {

// The methods are const because callers hold the service as pointer to const; the lookup is
// mutable so that prints can still update it.
class SystemPrintService final : public PrintService {
 public:
  std::expected<Submitted, std::string> print(std::optional<std::string_view> printer,
                                              std::string_view format, std::string_view data_base64,
                                              const print::JobOptions& options) const override {
    return print::dispatch(printers_, printer, format, data_base64, options);
  }
  std::expected<Submitted, std::string> print_raw(std::optional<std::string_view> printer,
                                                  std::string_view data_base64,
                                                  const print::JobOptions& options) const override {
    return print::dispatch_raw(printers_, printer, data_base64, options);
  }
  std::expected<Submitted, std::string> find_job_named(std::string_view name) const override {
    return print::find_job_named(name);
  }
  std::vector<std::string> printer_names() const override { return print::list_printer_names(); }
  std::vector<print::PrinterStatus> printer_details() const override {
    return print::list_printer_details();
  }
  print::JobProgress job_progress(const print::JobRef& job) const override {
    return print::job_progress(job);
  }
  // Reaches the same lookup that print() and print_raw() pass on.
  void printers_changed() const override { printers_.note_change(); }

 private:
  // What the prints know of the destinations; it guards itself.
  mutable print::PrinterLookup printers_;
};

}  // namespace

// Each call makes a service with its own lookup, so a change must be reported to the very object
// that prints.
std::shared_ptr<const PrintService> make_system_print_service() {
  return std::make_shared<const SystemPrintService>();
}

}  // namespace quillmar::server
