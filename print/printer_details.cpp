#include "print/printer_details.h"

#include <cups/cups.h>

#include <map>
#include <utility>

#include "base/utf8.h"

namespace quillmar::print {
namespace {

std::vector<std::string> strings_of(ipp_attribute_t* attribute) {
  std::vector<std::string> out;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    if (const char* s = ippGetString(attribute, i, nullptr)) out.push_back(utf8::lossy(s));
  }
  return out;
}

// Every queue of the scheduler, by name; empty when it cannot be asked.
std::map<std::string, QueueStatus> queue_statuses() {
  std::map<std::string, QueueStatus> out;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {
      "printer-name",           "printer-state", "printer-state-reasons",
      "printer-is-accepting-jobs", "printer-make-and-model", "media-default",
      "media-supported",
  };
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return out;
  if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return out;
  }
  // One group of printer attributes per queue, in a row.
  std::string name;
  QueueStatus status;
  auto flush = [&] {
    if (!name.empty()) out.insert_or_assign(std::move(name), std::move(status));
    name.clear();
    status = QueueStatus{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
       a = ippNextAttribute(response)) {
    const char* attribute_name = ippGetName(a);
    if (attribute_name == nullptr) {
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    const std::string_view n(attribute_name);
    if (n == "printer-name") {
      if (const char* s = ippGetString(a, 0, nullptr)) name = utf8::lossy(s);
    } else if (n == "printer-state") {
      status.state = ippGetInteger(a, 0);
    } else if (n == "printer-state-reasons") {
      status.reasons = strings_of(a);
    } else if (n == "printer-is-accepting-jobs") {
      status.accepting = ippGetBoolean(a, 0) != 0;
    } else if (n == "printer-make-and-model") {
      if (const char* s = ippGetString(a, 0, nullptr)) status.model = utf8::lossy(s);
    } else if (n == "media-default") {
      if (const char* s = ippGetString(a, 0, nullptr)) status.media = utf8::lossy(s);
    } else if (n == "media-supported") {
      status.media_supported = strings_of(a);
    }
  }
  flush();
  ippDelete(response);
  return out;
}

}  // namespace

std::string_view printer_state_name(int ipp_printer_state) {
  switch (ipp_printer_state) {
    case IPP_PSTATE_PROCESSING: return "printing";
    case IPP_PSTATE_STOPPED: return "stopped";
    default: return "idle";
  }
}

protocol::PrinterDetail printer_detail(const PrintDestination& destination,
                                       const QueueStatus* queue) {
  protocol::PrinterDetail out;
  out.name = destination.name;
  out.queue = destination.queue_name;
  out.is_default = destination.is_default;
  const QueueStatus none;
  const QueueStatus& q = queue ? *queue : none;
  out.state = printer_state_name(q.state);
  out.accepting = q.accepting;
  for (const std::string& reason : q.reasons) {
    if (reason != "none") out.reasons.push_back(reason);
  }
  out.model = q.model;
  out.media = q.media;
  out.media_supported = q.media_supported;
  return out;
}

std::vector<protocol::PrinterDetail> list_printer_details() {
  auto destinations = list_destinations();
  std::vector<protocol::PrinterDetail> out;
  if (destinations.empty()) return out;
  const auto queues = queue_statuses();
  out.reserve(destinations.size());
  for (const PrintDestination& d : destinations) {
    auto queue = queues.find(d.queue_name);
    out.push_back(printer_detail(d, queue == queues.end() ? nullptr : &queue->second));
  }
  return out;
}

}  // namespace quillmar::print
