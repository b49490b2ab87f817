// What CUPS says of each destination: state, reasons, model, media, resolutions and media
// sizes with their margins. The destinations
// are those of list_destinations(), in its order, so the list matches Printers; what CUPS
// says of their queues comes from one CUPS-Get-Printers request.
//
// A destination the scheduler has no queue for (a printer only discovered on the network)
// shows as idle and accepting, with no reasons, model, media or resolutions: the scheduler
// says nothing of it until it makes a queue. A raw queue says nothing of resolutions or
// media sizes either; a driverless one says what the printer told it.
//
// Blocks on the scheduler; safe from several threads at once (see destinations.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/destinations.h"

namespace quillmar::print {

// A resolution in dots per inch, across and down the feed.
struct Resolution {
  int x = 0;
  int y = 0;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// Unprintable edges of a media, in hundredths of millimetres.
struct Margins {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;

  friend bool operator==(const Margins&, const Margins&) = default;
};

// One supported media with its size in hundredths of millimetres (portrait: width no
// larger than height, as PWG names give them) and, where the printer says, its margins.
struct MediaSize {
  std::string media;
  int width = 0;
  int height = 0;
  std::optional<Margins> margins = {};

  friend bool operator==(const MediaSize&, const MediaSize&) = default;
};

// One destination as CUPS sees it.
struct PrinterStatus {
  std::string name;   // exactly as list_printer_names() gives it
  std::string queue;  // the CUPS queue name
  bool is_default = false;
  std::string state;  // "idle", "printing" or "stopped"
  bool accepting = false;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  std::string model;                 // make and model; may be empty
  std::string media;                 // the default media, a PWG name; may be empty
  std::vector<std::string> media_supported;
  std::string message = {};  // printer-state-message ("out of labels"); may be empty
  // Each only where the printer says.
  std::optional<Resolution> resolution = {};          // the default
  std::vector<Resolution> resolution_supported = {};  // in the printer's order
  std::vector<MediaSize> media_sizes = {};            // in the order of media_supported
  // Found on the network by DNS-SD (no queue of the scheduler yet, or one made for it):
  // a page can show it apart from a local queue whose name looks the same.
  bool network = false;

  friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

std::vector<PrinterStatus> list_printer_details();

// The state of one queue of the scheduler, as a job's printer.
struct QueueState {
  std::string state;  // "idle", "printing" or "stopped"
  bool accepting = true;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  std::string message;               // printer-state-message; may be empty

  friend bool operator==(const QueueState&, const QueueState&) = default;
};

// What the scheduler says of queue `queue` now (one Get-Printer-Attributes); nothing when
// it cannot be asked or has no such queue.
std::optional<QueueState> queue_state(std::string_view queue);

// What list_printer_details() says of one destination, in one request for its queue alone.
PrinterStatus printer_detail_of(const PrintDestination& destination);

// Pure parts, exposed for tests.

// A media collection's size and, when it gives all four, its margins.
struct MediaCol {
  int width = 0;
  int height = 0;
  std::optional<Margins> margins = {};
};

// What CUPS-Get-Printers says of one queue.
struct QueueStatus {
  int state = 3;  // printer-state: 3 idle, 4 processing, 5 stopped
  bool accepting = true;
  std::vector<std::string> reasons;  // as CUPS gives them, "none" included
  std::string model;
  std::string media;
  std::vector<std::string> media_supported;
  std::optional<Resolution> resolution = {};  // printer-resolution-default
  std::vector<Resolution> resolution_supported = {};
  // The sizes of media-col-database, then of media-col-ready, in hundredths of mm.
  std::vector<MediaCol> media_cols = {};
  std::string message = {};  // printer-state-message
};

// One destination with what CUPS says of its queue (null: nothing).
PrinterStatus printer_detail(const PrintDestination& destination, const QueueStatus* queue);

// The sizes of the supported media the printer describes, in their order: each media
// whose size (from its PWG name or CUPS keyword) some media collection has, with the
// margins of the first collection of that size that gives them. Media no collection
// describes, names without a known size and the custom_min/custom_max ranges are left out;
// other custom_ names are fixed sizes (a PPD's label sizes) and listed.
std::vector<MediaSize> media_sizes(const std::vector<std::string>& media_supported,
                                   const std::vector<MediaCol>& media_cols);

// An IPP resolution in dots per inch; dots per centimetre are converted, rounded.
Resolution resolution_in_dpi(int x, int y, bool per_cm);

// An IPP printer-state value as "idle", "printing" or "stopped"; idle for any other.
std::string_view printer_state_name(int ipp_printer_state);

}  // namespace quillmar::print
