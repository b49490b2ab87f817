/*
 * Asks CUPS over IPP about print queues and turns the answers into plain structs. For the list,
 * one request fills a map keyed by queue name, and each destination is then joined with its entry;
 * a single destination takes the same path with a request for its queue alone. The state of one
 * queue has a smaller request of its own, which gives nothing on failure where the list falls back
 * to default values. Strings are copied out of a response before it is deleted, and no results are
 * kept between calls.
 */
#include "print/printer_details.h"

#include <cups/cups.h>

#include <map>
#include <utility>

#include "base/utf8.h"

namespace quillmar::print {
namespace {

// A value that has no string form is skipped, so the result can be shorter than the attribute's
// count.
std::vector<std::string> strings_of(ipp_attribute_t* attribute) {
  std::vector<std::string> out;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    if (const char* s = ippGetString(attribute, i, nullptr)) out.push_back(utf8::lossy(s));
  }
  return out;
}

std::vector<Resolution> resolutions_of(ipp_attribute_t* attribute) {
  std::vector<Resolution> out;
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    const int x = ippGetResolution(attribute, i, &y, &units);
    // The call returns the cross-feed value and writes the feed value and the unit through its
    // pointers, so both are read only after it.
    out.push_back(resolution_in_dpi(x, y, units == IPP_RES_PER_CM));
  }
  return out;
}

std::optional<int> integer_member(ipp_t* collection, const char* name) {
  // The lookup matches the value type as well as the name, so a member sent as a range counts as
  // absent.
  ipp_attribute_t* a = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
  if (a == nullptr) return std::nullopt;
  return ippGetInteger(a, 0);
}

// Each media-col value with a media-size, in order.
void append_media_cols(ipp_attribute_t* attribute, std::vector<MediaCol>& out) {
  for (int i = 0; i < ippGetCount(attribute); ++i) {
    ipp_t* col = ippGetCollection(attribute, i);
    if (col == nullptr) continue;
    ipp_attribute_t* size_attribute = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
    // media-size is a collection nested in this one. Both belong to the response, so neither is
    // deleted here.
    ipp_t* size = size_attribute ? ippGetCollection(size_attribute, 0) : nullptr;
    if (size == nullptr) continue;
    // A range (rangeOfInteger) is a custom size, not one media.
    const auto width = integer_member(size, "x-dimension");
    const auto height = integer_member(size, "y-dimension");
    if (!width || !height) continue;
    MediaCol m{*width, *height, std::nullopt};
    const auto top = integer_member(col, "media-top-margin");
    const auto right = integer_member(col, "media-right-margin");
    const auto bottom = integer_member(col, "media-bottom-margin");
    const auto left = integer_member(col, "media-left-margin");
    // Margins are taken whole or not at all: with only three edges given the size is still kept,
    // but without margins.
    if (top && right && bottom && left) m.margins = Margins{*top, *right, *bottom, *left};
    out.push_back(m);
  }
}

// Every queue of the scheduler (or the one named), by name; empty when it cannot be asked.
std::map<std::string, QueueStatus> queue_statuses(const std::string* only = nullptr) {
  std::map<std::string, QueueStatus> out;
  // Without a name the scheduler lists its queues; with one, the request must also carry that
  // printer's URI, added below.
  ipp_t* request = ippNewRequest(only ? IPP_OP_GET_PRINTER_ATTRIBUTES : IPP_OP_CUPS_GET_PRINTERS);
  if (only != nullptr) {
    char uri[HTTP_MAX_URI];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost",
                         ippPort(), "/printers/%s", only->c_str()) < HTTP_URI_STATUS_OK) {
      // The request has not been sent yet, so it is still owned here and must be deleted.
      ippDelete(request);
      return out;
    }
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  }
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {
      "printer-name",
      "printer-state",
      "printer-state-reasons",
      "printer-state-message",
      "printer-is-accepting-jobs",
      "printer-make-and-model",
      "media-default",
      "media-supported",
      "printer-resolution-default",
      "printer-resolution-supported",
      "media-col-database",
      "media-col-ready",
  };
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  // cupsDoRequest frees the request whatever the outcome, so from here on only the response needs
  // deleting.
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return out;
  // The codes up to this one are the successful ones, including those that report ignored
  // attributes.
  if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return out;
  }
  // One group of printer attributes per queue, in a row. Sizes of the ready media follow
  // those of the database, wherever each came in the group.
  std::string name;
  QueueStatus status;
  std::vector<MediaCol> ready;
  // Closes the queue being read and resets the three variables for the next. A group without a
  // printer-name is dropped, and a name seen twice keeps the later entry. The explicit resets
  // matter because a moved-from value has no defined content, and a field left over would show up
  // on the next queue.
  auto flush = [&] {
    status.media_cols.insert(status.media_cols.end(), ready.begin(), ready.end());
    if (!name.empty()) out.insert_or_assign(std::move(name), std::move(status));
    name.clear();
    status = QueueStatus{};
    ready.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
       a = ippNextAttribute(response)) {
    const char* attribute_name = ippGetName(a);
    // An attribute without a name is the separator between two groups, so the queue read so far is
    // complete.
    if (attribute_name == nullptr) {
      flush();
      continue;
    }
    // The response opens with operation attributes, which describe the request and not a queue.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    const std::string_view n(attribute_name);
    if (n == "printer-name") {
      if (const char* s = ippGetString(a, 0, nullptr)) name = utf8::lossy(s);
    } else if (n == "printer-state") {
      status.state = ippGetInteger(a, 0);
    } else if (n == "printer-state-reasons") {
      status.reasons = strings_of(a);
    } else if (n == "printer-state-message") {
      if (const char* s = ippGetString(a, 0, nullptr)) status.message = utf8::lossy(s);
    } else if (n == "printer-is-accepting-jobs") {
      status.accepting = ippGetBoolean(a, 0) != 0;
    } else if (n == "printer-make-and-model") {
      if (const char* s = ippGetString(a, 0, nullptr)) status.model = utf8::lossy(s);
    } else if (n == "media-default") {
      if (const char* s = ippGetString(a, 0, nullptr)) status.media = utf8::lossy(s);
    } else if (n == "media-supported") {
      status.media_supported = strings_of(a);
    } else if (n == "printer-resolution-default") {
      auto r = resolutions_of(a);
      if (!r.empty()) status.resolution = r.front();
    } else if (n == "printer-resolution-supported") {
      status.resolution_supported = resolutions_of(a);
    } else if (n == "media-col-database") {
      append_media_cols(a, status.media_cols);
    } else if (n == "media-col-ready") {
      // Kept apart until the flush, since this attribute may come before the database one.
      append_media_cols(a, ready);
    }
  }
  // No separator need follow the last group, so its queue is stored here.
  flush();
  ippDelete(response);
  return out;
}

}  // namespace

Resolution resolution_in_dpi(int x, int y, bool per_cm) {
  if (!per_cm) return {x, y};
  // 2.54 cm to the inch, rounded to the nearest dot.
  auto dpi = [](int per_centimetre) { return (per_centimetre * 254 + 50) / 100; };
  return {dpi(x), dpi(y)};
}

std::vector<MediaSize> media_sizes(const std::vector<std::string>& media_supported,
                                   const std::vector<MediaCol>& media_cols) {
  std::vector<MediaSize> out;
  for (const std::string& name : media_supported) {
    // PPD and driverless queues name their fixed label sizes custom_<name>_<size>; only
    // these two bound the range of sizes a printer takes.
    if (name.starts_with("custom_min_") || name.starts_with("custom_max_")) continue;
    // Tried in turn as a PWG self-describing name, a legacy IPP name and a PPD keyword. The width
    // and length found are in hundredths of millimetres, the unit of the collections, so the two
    // compare directly.
    pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
    if (pwg == nullptr) pwg = pwgMediaForLegacy(name.c_str());
    if (pwg == nullptr) pwg = pwgMediaForPPD(name.c_str());
    if (pwg == nullptr || pwg->width <= 0 || pwg->length <= 0) continue;
    MediaSize size{name, pwg->width, pwg->length, std::nullopt};
    bool given = false;
    for (const MediaCol& col : media_cols) {
      // Sizes must be equal to the unit; a collection one hundredth of a millimetre off does not
      // count.
      if (col.width != size.width || col.height != size.height) continue;
      // A match without margins is enough to list the media, but the search goes on for one that
      // has them. With two collections of 21000 by 29700, the first bare and the second with
      // margins, the media gets the second's margins.
      given = true;
      if (col.margins) {
        size.margins = col.margins;
        break;
      }
    }
    if (given) out.push_back(std::move(size));
  }
  return out;
}

std::string_view printer_state_name(int ipp_printer_state) {
  switch (ipp_printer_state) {
    case IPP_PSTATE_PROCESSING:
      return "printing";
    case IPP_PSTATE_STOPPED:
      return "stopped";
    default:
      return "idle";
  }
}

PrinterStatus printer_detail(const PrintDestination& destination, const QueueStatus* queue) {
  PrinterStatus out;
  out.name = destination.name;
  out.queue = destination.queue_name;
  out.is_default = destination.is_default;
  // Stands in for a missing queue: its defaults are state 3 and accepting, so the destination
  // shows as idle with empty lists. It must outlive q, which may refer to it.
  const QueueStatus none;
  const QueueStatus& q = queue ? *queue : none;
  out.state = printer_state_name(q.state);
  out.accepting = q.accepting;
  for (const std::string& reason : q.reasons) {
    if (reason != "none") out.reasons.push_back(reason);
  }
  out.message = q.message;
  out.model = q.model;
  out.media = q.media;
  out.media_supported = q.media_supported;
  out.resolution = q.resolution;
  out.resolution_supported = q.resolution_supported;
  out.media_sizes = media_sizes(q.media_supported, q.media_cols);
  // Either sign is enough: the scheduler has no queue for it, or the queue it has was made for a
  // printer found by DNS-SD.
  out.network = !destination.scheduler_queue || destination.made_for_dnssd;
  return out;
}

PrinterStatus printer_detail_of(const PrintDestination& destination) {
  // The scheduler has nothing to say of a destination without a queue, so no request is made.
  if (!destination.scheduler_queue) return printer_detail(destination, nullptr);
  const auto queues = queue_statuses(&destination.queue_name);
  auto queue = queues.find(destination.queue_name);
  // A failed request leaves the map empty, which ends in the same defaults as a destination
  // without a queue.
  return printer_detail(destination, queue == queues.end() ? nullptr : &queue->second);
}

std::vector<PrinterStatus> list_printer_details() {
  auto destinations = list_destinations();
  std::vector<PrinterStatus> out;
  // With no destinations there is nothing to join, so the scheduler is not asked.
  if (destinations.empty()) return out;
  // Fetched once before the loop, so the number of requests does not grow with the number of
  // destinations.
  const auto queues = queue_statuses();
  out.reserve(destinations.size());
  for (const PrintDestination& d : destinations) {
    auto queue = queues.find(d.queue_name);
    out.push_back(printer_detail(d, queue == queues.end() ? nullptr : &queue->second));
  }
  return out;
}

std::optional<QueueState> queue_state(std::string_view queue) {
  char uri[HTTP_MAX_URI];
  const std::string name(queue);
  // Port 0 leaves the port out of the URI. The URI only names the queue; the request itself
  // travels on the default CUPS connection.
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name.c_str()) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                        "printer-state-message", "printer-is-accepting-jobs"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  // No response at all gives nothing, and so does an error status below, such as that for an
  // unknown queue.
  if (response == nullptr) return std::nullopt;
  std::optional<QueueState> out;
  if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    QueueState q;
    ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
    // An answer without a state counts as idle, matching the default used for the list.
    q.state = std::string(printer_state_name(state ? ippGetInteger(state, 0) : IPP_PSTATE_IDLE));
    if (ipp_attribute_t* a =
            ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
      q.accepting = ippGetBoolean(a, 0) != 0;
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
      // The vector is a temporary that lives until the loop ends, so its strings can be moved out.
      for (std::string& reason : strings_of(a)) {
        if (reason != "none") q.reasons.push_back(std::move(reason));
      }
    }
    // IPP_TAG_ZERO matches any value type, so the message is found whether or not it carries a
    // language.
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state-message", IPP_TAG_ZERO)) {
      if (const char* s = ippGetString(a, 0, nullptr)) q.message = utf8::lossy(s);
    }
    out = std::move(q);
  }
  ippDelete(response);
  return out;
}

}  // namespace quillmar::print
