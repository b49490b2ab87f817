// The print service's destinations as the agent sees them.
//
// Every call asks CUPS afresh (cupsGetDests) and frees the array (cupsFreeDests) before
// returning; nothing is cached. The calls block on the scheduler. They are safe from
// several threads at once: libcups 2.x keeps its default connection, server name and last
// error per thread (CUPS_HTTP_DEFAULT), so each calling thread holds its own connection to
// the scheduler, kept open until that thread ends. The scheduler is the one named by
// CUPS_SERVER (or client.conf) when a thread first talks to CUPS.
//
// A scheduler that cannot be reached looks like one with no destinations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cups_dest_s;

namespace quillmar::print {

struct PrintDestination {
  // "printer-info" (the description), UTF-8 with invalid bytes replaced by U+FFFD, with
  // Unicode whitespace trimmed at both ends; empty when the option is absent.
  std::string name;
  // The CUPS queue name, converted to UTF-8 the same way, not trimmed.
  std::string queue_name;
  bool is_default = false;

  friend bool operator==(const PrintDestination&, const PrintDestination&) = default;
};

// The name of every destination, in the order CUPS reports them; duplicates and empty
// names included. Empty when CUPS reports nothing or cannot be reached.
std::vector<std::string> list_printer_names();

// The first destination whose name, or else whose queue name, equals name byte for byte.
std::optional<PrintDestination> find_printer_by_name(std::string_view name);

// The first destination marked as the default.
std::optional<PrintDestination> default_printer();

// Every destination, in the order CUPS reports them.
std::vector<PrintDestination> list_destinations();

// Pure parts, exposed for tests.

// One cups_dest_t as a PrintDestination.
PrintDestination destination_from_cups(const cups_dest_s& dest);

// The lookup rule of find_printer_by_name over a list.
std::optional<PrintDestination> select_by_name(const std::vector<PrintDestination>& destinations,
                                               std::string_view name);

}  // namespace quillmar::print
