// The print service's destinations as the agent sees them: the same destinations, in the
// same order, as cupsGetDests gives them.
//
// The scheduler's own queues are asked afresh on every call (cupsEnumDests without its
// network browse, which is what makes cupsGetDests take 250 ms whenever avahi-daemon runs),
// and the array is freed before returning; a Print finds its printer through
// printer_lookup.h instead, which keeps one such list while it stays true. IPP printers
// discovered on the network by DNS-SD come from the browse that runs in the background
// (destinations_dnssd.h) and are merged in as cupsGetDests merges its own browse's
// findings; like cupsGetDests, a remote scheduler gets none merged. The calls block on the
// scheduler. They are safe from several threads at once: libcups 2.x keeps its default connection,
// server name and last error per thread (CUPS_HTTP_DEFAULT), so each calling thread holds its own
// connection to the scheduler, kept open until that thread ends. The scheduler is the one named by
// CUPS_SERVER (or client.conf) when a thread first talks to CUPS.
//
// The scheduler's own queues win over printers found by DNS-SD: a host on the network can
// advertise any name, so a printer found that way never takes a local queue's name (it is
// listed as "<name> (network)") nor its queue name (it is left out), and a lookup tries the
// local queues first.
//
// A scheduler that cannot be reached looks like one with no queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/destinations_dnssd.h"

struct cups_dest_s;

namespace quillmar::print {

struct PrintDestination {
  // "printer-info" (the description), UTF-8 with invalid bytes replaced by U+FFFD, with
  // Unicode whitespace trimmed at both ends; empty when the option is absent.
  std::string name;
  // The CUPS queue name, converted to UTF-8 the same way, not trimmed.
  std::string queue_name;
  bool is_default = false;
  // A queue of the scheduler; false for a printer only DNS-SD knows so far, which gets a
  // queue when the first job is submitted to it.
  bool scheduler_queue = true;
  // A queue of the scheduler made for a printer found by DNS-SD: its device is a dnssd://
  // URI, or it is a temporary queue, as libcups makes at a discovered printer's first job.
  bool made_for_dnssd = false;

  friend bool operator==(const PrintDestination&, const PrintDestination&) = default;
};

// The name of every destination, in the order CUPS reports them; duplicates and empty
// names included. Empty when CUPS reports nothing or cannot be reached.
std::vector<std::string> list_printer_names();

// The first local queue whose name, or else whose queue name, equals name byte for byte;
// failing that, the first such printer found by DNS-SD.
std::optional<PrintDestination> find_printer_by_name(std::string_view name);

// The first destination marked as the default.
std::optional<PrintDestination> default_printer();

// Every destination, in the order CUPS reports them.
std::vector<PrintDestination> list_destinations();

// What list_destinations() is made of besides the scheduler's queues, read without asking
// the scheduler or reading a file: the environment's default, each lpoptions file's
// stamp, and (for a scheduler on this machine) the printers DNS-SD sees. Equal inputs and
// equal queues make an equal list.
struct DestinationInputs {
  // The scheduler this thread talks to (cupsServer()).
  std::string server;
  std::optional<std::string> environment_default;  // LPDEST, or PRINTER unless "lp"
  struct FileStamp {
    std::string path;
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  std::vector<FileStamp> lpoptions;
  std::vector<DiscoveredPrinter> discovered;  // empty for a remote scheduler

  friend bool operator==(const DestinationInputs&, const DestinationInputs&) = default;
};
DestinationInputs destination_inputs();

// The description of the scheduler's queue of that name, as destination_from_cups takes it
// ("printer-info", trimmed), asked for that queue alone (Get-Printer-Attributes on its URI
// with only printer-info requested); nothing when there is no such queue or the scheduler
// cannot be asked.
std::optional<std::string> queue_description(const std::string& queue);

// The name of the scheduler's default queue, asked for alone (CUPS-Get-Default with only
// printer-name requested); empty when it has none, nothing when it cannot be asked.
std::optional<std::string> scheduler_default_queue();

// Pure parts, exposed for tests.

// One cups_dest_t as a PrintDestination.
PrintDestination destination_from_cups(const cups_dest_s& dest);

// Found by DNS-SD: a printer without a queue yet, or a queue made for such a printer.
bool found_by_dnssd(const PrintDestination& destination);

// What sets apart a printer found by DNS-SD that has a local queue's name.
inline constexpr std::string_view kNetworkSuffix = " (network)";

// Renames every destination found by DNS-SD whose name equals the name or queue name of a
// local queue to "<name> (network)".
void set_apart_lookalikes(std::vector<PrintDestination>& destinations);

// The lookup rule of find_printer_by_name over a list.
std::optional<PrintDestination> select_by_name(const std::vector<PrintDestination>& destinations,
                                               std::string_view name);

// The user's saved destinations (lpoptions files) and default printer, read as
// cupsGetDests reads them. Move-only; owns its libcups array.
class SavedDestinations {
 public:
  // LPDEST (or PRINTER unless it is "lp"), $CUPS_SERVERROOT/lpoptions (/etc/cups) and
  // ~/.cups/lpoptions.
  static SavedDestinations read();
  // user_default stands for LPDEST or PRINTER; files are read in order, later ones winning.
  static SavedDestinations read(std::optional<std::string> user_default,
                                const std::vector<std::string>& files);

  SavedDestinations(SavedDestinations&& other) noexcept;
  SavedDestinations& operator=(SavedDestinations&&) = delete;
  ~SavedDestinations();

  // "name" or "name/instance": the user default, else the last "Default" line of the files;
  // empty when neither names one (the scheduler's default then applies).
  const std::string& default_name() const { return default_name_; }
  // The saved options of the destination of that name (ASCII case ignored) without instance.
  const cups_dest_s* find(const std::string& name) const;

 private:
  SavedDestinations() = default;
  int count_ = 0;
  cups_dest_s* dests_ = nullptr;
  std::string default_name_;
};

// Adds the discovered printers to an array of the scheduler's queues (as cupsEnumDests
// reports them, built with cupsCopyDest) the way cupsGetDests adds its browse's findings:
// each listed printer is inserted in name order, ASCII case ignored, or replaces the queue
// of that name if that queue was made for a printer found by DNS-SD (a dnssd:// device URI
// or a temporary queue); a queue whose device URI is a
// dnssd:// URI of a printer keeps it out, unless the printer also offers IPPS and the URI
// names IPP, in which case the printer replaces it. Unlike cupsGetDests, a printer never
// replaces any other queue: it is left out. A printer is the default when its name is the default's
// (saved, else the queue marked default). Returns the new count.
int merge_discovered(const std::vector<DiscoveredPrinter>& discovered,
                     const SavedDestinations& saved, int count, cups_dest_s** dests);

}  // namespace quillmar::print
