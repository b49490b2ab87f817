// IPP printers advertised on the network by DNS-SD, kept current by one browse that runs
// in the background for the agent's lifetime.
//
// cupsGetDests browses for such printers for 250 ms on every call whenever avahi-daemon
// runs; destinations.cpp asks the scheduler for its own queues without that browse and
// merges in what this browse has seen, as cupsGetDests would have. The printers are the
// ones libcups's browse reports: services of type _ipp._tcp and _ipps._tcp, one per
// queue name derived from the service name, listed once their TXT record has been read.
//
// The browse talks to avahi-daemon over its own connection to the system bus, from a thread
// that sleeps until avahi-daemon has news of a printer (or comes or goes): other traffic on
// the bus does not wake it, and an idle agent gets no wake-ups from it. Without a system
// bus or avahi-daemon nothing is discovered, as with cupsGetDests; a daemon that appears
// or restarts later is followed, and a bus that appears later is tried again at the next
// call of discovered_printers().
//
// All functions are safe from any thread. State shared with the browse thread is guarded
// by one mutex inside the browse, taken by nothing else (ARCHITECTURE.md lists the
// agent's mutexes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::print {

struct DiscoveredPrinter {
  enum class Txt {
    kPending,       // the TXT record has not been read yet: not listed
    kListed,        // read, and it offers a document format libcups accepts
    kIncompatible,  // read, but libcups leaves the printer out (no PDF or raster format)
  };
  // libcups's name for it, from the first service name seen (queue_name_for_service).
  std::string queue_name;
  // The first service name seen under that queue name: libcups's "printer-info".
  std::string service_name;
  // Also advertised as _ipps._tcp (libcups prefers it over _ipp._tcp).
  bool ipps = false;
  Txt txt = Txt::kPending;

  friend bool operator==(const DiscoveredPrinter&, const DiscoveredPrinter&) = default;
};

// Starts the background browse unless it runs. Returns at once.
void start_printer_discovery();

// The printers advertised now, ordered by queue name (byte order); starts the browse if
// needed. Right after the browse has (re)started it waits until the first answers are in,
// at most until 250 ms after the start: the time cupsGetDests gives its own browse.
std::vector<DiscoveredPrinter> discovered_printers();

// Pure parts, exposed for tests.

// libcups's queue name for a DNS-SD service name: ASCII letters and digits are kept, every
// run of other bytes becomes one '_', at most 127 bytes.
std::string queue_name_for_service(std::string_view service_name);

// Whether libcups lists a printer with this TXT record (the raw record data): a "pdl" key
// must name application/pdf, image/pwg-raster or image/urf; without a "pdl" key it is
// listed. Read as libcups reads it: a zero-length or overlong string ends the record.
bool txt_lists_printer(std::span<const std::uint8_t> record);

}  // namespace quillmar::print
