#include "server/print_service.h"

#include "print/destinations.h"
#include "print/dispatch.h"

namespace quillmar::server {

namespace {

class SystemPrintService final : public PrintService {
 public:
  std::expected<void, std::string> print(std::optional<std::string_view> printer,
                                         std::string_view format,
                                         std::string_view data_base64) const override {
    return print::dispatch(printer, format, data_base64);
  }
  std::vector<std::string> printer_names() const override { return print::list_printer_names(); }
};

}  // namespace

const PrintService& system_print_service() {
  static const SystemPrintService service;
  return service;
}

}  // namespace quillmar::server
