// What CUPS says of each destination: state, reasons, model and media. The destinations
// are those of list_destinations(), in its order, so the list matches Printers; what CUPS
// says of their queues comes from one CUPS-Get-Printers request.
//
// A destination the scheduler has no queue for (a printer only discovered on the network)
// shows as idle and accepting, with no reasons, model or media: the scheduler says nothing
// of it until it makes a queue.
//
// Blocks on the scheduler; safe from several threads at once (see destinations.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "print/destinations.h"
#include "protocol/server_message.h"

namespace quillmar::print {

std::vector<protocol::PrinterDetail> list_printer_details();

// Pure parts, exposed for tests.

// What CUPS-Get-Printers says of one queue.
struct QueueStatus {
  int state = 3;  // printer-state: 3 idle, 4 processing, 5 stopped
  bool accepting = true;
  std::vector<std::string> reasons;  // as CUPS gives them, "none" included
  std::string model;
  std::string media;
  std::vector<std::string> media_supported;
};

// One destination with what CUPS says of its queue (null: nothing).
protocol::PrinterDetail printer_detail(const PrintDestination& destination,
                                       const QueueStatus* queue);

// An IPP printer-state value as "idle", "printing" or "stopped"; idle for any other.
std::string_view printer_state_name(int ipp_printer_state);

}  // namespace quillmar::print
