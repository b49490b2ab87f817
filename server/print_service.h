// The print service as request handling sees it: printing one document and listing the
// printers. The system's is print::dispatch and print::list_printer_names; tests of the
// request policy pass their own.
//
// Both calls may block on the print service and are made from the blocking pool,
// possibly from several threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::server {

class PrintService {
 public:
  virtual ~PrintService() = default;

  // As print::dispatch: the error is the text for the web app.
  virtual std::expected<void, std::string> print(std::optional<std::string_view> printer,
                                                 std::string_view format,
                                                 std::string_view data_base64) const = 0;

  // As print::list_printer_names.
  virtual std::vector<std::string> printer_names() const = 0;
};

// The system's print service (CUPS, with `lp` as the fallback); lives for the process.
const PrintService& system_print_service();

}  // namespace quillmar::server
