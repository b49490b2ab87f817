#include "print/printer_lookup.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmar::print {

struct PrinterLookup::Snapshot {
  std::chrono::steady_clock::time_point taken;
  std::uint64_t changes = 0;  // note_change() calls before it was taken
  DestinationInputs inputs;
  std::string saved_default;  // the user's default (SavedDestinations), "name[/instance]"
  std::vector<PrintDestination> destinations;

  const PrintDestination* default_destination() const {
    for (const PrintDestination& d : destinations) {
      if (d.is_default) return &d;
    }
    return nullptr;
  }
};

PrinterLookup::PrinterLookup(std::chrono::steady_clock::duration trusted,
                             std::chrono::steady_clock::duration checked)
    : trusted_(trusted), checked_(std::max(trusted, checked)) {}

PrinterLookup::~PrinterLookup() = default;

void PrinterLookup::note_change() { changes_.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<const PrinterLookup::Snapshot> PrinterLookup::usable(bool& must_check) {
  std::shared_ptr<const Snapshot> snapshot;
  {
    const std::lock_guard lock(mutex_);
    snapshot = snapshot_;
  }
  if (!snapshot || snapshot->changes != changes_.load(std::memory_order_relaxed)) return nullptr;
  const auto age = std::chrono::steady_clock::now() - snapshot->taken;
  if (age >= checked_) return nullptr;
  if (destination_inputs() != snapshot->inputs) return nullptr;
  must_check = age >= trusted_;
  return snapshot;
}

std::shared_ptr<const PrinterLookup::Snapshot> PrinterLookup::refresh() {
  auto snapshot = std::make_shared<Snapshot>();
  // Everything the list is made of is read before the list: a change meanwhile makes the
  // next lookup take another.
  snapshot->changes = changes_.load(std::memory_order_relaxed);
  snapshot->taken = std::chrono::steady_clock::now();
  snapshot->inputs = destination_inputs();
  snapshot->saved_default = SavedDestinations::read().default_name();
  snapshot->destinations = list_destinations();
  const std::lock_guard lock(mutex_);
  snapshot_ = snapshot;
  return snapshot;
}

namespace {

// Whether the scheduler still has the queue with the description the list gives it. A
// printer only DNS-SD knows has no queue to ask after; the browse's list was compared.
bool still_there(const PrintDestination& destination) {
  if (!destination.scheduler_queue) return true;
  return queue_description(destination.queue_name) == destination.name;
}

}  // namespace

std::optional<PrintDestination> PrinterLookup::find(std::string_view name) {
  bool must_check = false;
  if (auto snapshot = usable(must_check)) {
    auto found = select_by_name(snapshot->destinations, name);
    if (found && (!must_check || still_there(*found))) return found;
  }
  // Not known, or not any more: a new list.
  return select_by_name(refresh()->destinations, name);
}

std::optional<PrintDestination> PrinterLookup::find_default() {
  bool must_check = false;
  auto snapshot = usable(must_check);
  if (snapshot) {
    const PrintDestination* known = snapshot->default_destination();
    // The user's own default decides while it names a queue of the list (lpoptions and the
    // environment are inputs of the list); else the scheduler's does, which only it knows.
    const std::string& saved = snapshot->saved_default;
    const bool user_decides =
        known != nullptr && !saved.empty() && known->queue_name == saved.substr(0, saved.find('/'));
    if (!user_decides) {
      const auto asked = scheduler_default_queue();
      if (!asked || *asked != (known ? known->queue_name : std::string())) snapshot = nullptr;
    }
    if (snapshot && known && must_check && !still_there(*known)) snapshot = nullptr;
  }
  if (!snapshot) snapshot = refresh();
  if (const PrintDestination* d = snapshot->default_destination()) return *d;
  return std::nullopt;
}

}  // namespace quillmar::print
