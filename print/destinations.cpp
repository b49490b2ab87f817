#include "print/destinations.h"

#include <cups/cups.h>

#include "base/utf8.h"

namespace quillmar::print {
namespace {

std::string text_of(const char* value) { return value ? utf8::lossy(value) : std::string(); }

}  // namespace

PrintDestination destination_from_cups(const cups_dest_s& dest) {
  PrintDestination out;
  const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
  out.name = std::string(utf8::trim_white_space(text_of(info)));
  out.queue_name = text_of(dest.name);
  out.is_default = dest.is_default == 1;
  return out;
}

std::optional<PrintDestination> select_by_name(const std::vector<PrintDestination>& destinations,
                                               std::string_view name) {
  for (const PrintDestination& d : destinations) {
    if (d.name == name || d.queue_name == name) return d;
  }
  return std::nullopt;
}

std::vector<PrintDestination> list_destinations() {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests(&dests);
  std::vector<PrintDestination> out;
  if (count >= 1 && dests != nullptr) {
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(destination_from_cups(dests[i]));
  }
  cupsFreeDests(count, dests);
  return out;
}

std::vector<std::string> list_printer_names() {
  std::vector<std::string> names;
  for (PrintDestination& d : list_destinations()) names.push_back(std::move(d.name));
  return names;
}

std::optional<PrintDestination> find_printer_by_name(std::string_view name) {
  return select_by_name(list_destinations(), name);
}

std::optional<PrintDestination> default_printer() {
  for (PrintDestination& d : list_destinations()) {
    if (d.is_default) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace quillmar::print
