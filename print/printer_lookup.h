// The printer a Print names, or the default one, found from what the agent already knows
// of the scheduler's destinations instead of a whole list per Print.
//
// What it knows is one list of list_destinations() (destinations.h). Before it answers
// from that list it checks, without asking the scheduler, what else the list was made of
// (destination_inputs(): the environment's default, the lpoptions files' stamps, the
// printers DNS-SD sees); anything changed, it takes a new list. Then, by the list's age:
//   - up to `trusted` (kLookupTrusted): it answers from the list;
//   - up to `checked` (kLookupChecked): it asks the scheduler for the queue it found alone
//     (queue_description(): Get-Printer-Attributes on its URI, printer-info only) and
//     answers from the list while that queue still has the description the list gives it;
//   - older: it takes a new list.
// And whatever the age:
//   - a name the list does not hold is looked for in a new list before the answer is "not
//     found": a queue added (or renamed) since is never missed;
//   - a queue removed or renamed since is found by the submission itself, which the
//     scheduler refuses as not found; dispatch then calls note_change() and looks again;
//   - the default is the list's unless the scheduler says otherwise: an unnamed lookup asks
//     the scheduler for the name of its default queue alone (CUPS-Get-Default), unless the
//     user's own default (LPDEST, PRINTER or lpoptions) names a queue of the list.
// What none of that shows (another queue given the same description as an earlier one, a
// description changed to a name asked for) is seen once the list is older than `checked`.
// Zero for both takes a new list at every lookup, as list_destinations() does.
//
// note_change() is the hook for a listener of the scheduler's notifications (printer added,
// deleted or modified, the server restarted): the next lookup takes a new list.
//
// Safe from several threads at once; a lookup that must ask blocks on the scheduler, over
// the calling thread's own connection (destinations.h), and holds no lock while it asks.
// One list per scheduler: a thread that names another scheduler (cupsSetServer) gets a new
// list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "print/destinations.h"

namespace quillmar::print {

inline constexpr std::chrono::milliseconds kLookupTrusted{2000};
inline constexpr std::chrono::milliseconds kLookupChecked{30000};

class PrinterLookup {
 public:
  explicit PrinterLookup(std::chrono::steady_clock::duration trusted = kLookupTrusted,
                         std::chrono::steady_clock::duration checked = kLookupChecked);
  PrinterLookup(const PrinterLookup&) = delete;
  PrinterLookup& operator=(const PrinterLookup&) = delete;
  ~PrinterLookup();

  // As find_printer_by_name.
  std::optional<PrintDestination> find(std::string_view name);
  // As default_printer.
  std::optional<PrintDestination> find_default();

  // The destinations may have changed: the next lookup takes a new list. Safe from any
  // thread; never blocks.
  void note_change();

 private:
  struct Snapshot;
  // The list if it may answer now, else null; must_check when its answer is to be checked
  // with the scheduler first.
  std::shared_ptr<const Snapshot> usable(bool& must_check);
  std::shared_ptr<const Snapshot> refresh();

  const std::chrono::steady_clock::duration trusted_;
  const std::chrono::steady_clock::duration checked_;
  std::atomic<std::uint64_t> changes_{0};
  std::mutex mutex_;  // guards snapshot_ (the pointer; a list itself is never changed)
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace quillmar::print
