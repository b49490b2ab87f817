/*
 * Carries events from the print side's listener to the subscribed connections. The listener's
 * callbacks turn each event into wire text, and publish() posts it to the network thread, where
 * every subscriber's Deliver gets the same shared string. The first subscriber starts the listener
 * and the last one to leave stops it.
 */
#include "server/event_hub.h"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "protocol/server_message.h"
#include "server/handle_message.h"

namespace quillmar::server {

std::shared_ptr<EventHub> EventHub::make(boost::asio::any_io_executor network,
                                         std::function<void()> printers_changed) {
  // The constructor is private, which rules out std::make_shared; a shared_ptr must own the hub
  // for weak_from_this() to work in publish().
  return std::shared_ptr<EventHub>(new EventHub(std::move(network), std::move(printers_changed)));
}

EventHub::EventHub(boost::asio::any_io_executor network, std::function<void()> printers_changed)
    : network_(std::move(network)) {
  listener_ = std::make_unique<print::PrinterEvents>(print::PrinterEventSink{
      .printer_changed =
          [this](const print::PrinterStatus& printer, bool removed) {
            publish(protocol::write_server_message(
                protocol::PrinterChanged{to_wire(printer), removed}));
          },
      .job_changed =
          [this](const std::string& job_id, const print::JobProgress& progress) {
            publish(
                protocol::write_server_message(protocol::JobChanged{to_wire(job_id, progress)}));
          },
      .destinations_changed = std::move(printers_changed),
  });
}

// The listener goes first (its destructor joins its thread), while publish() can still run.
EventHub::~EventHub() { listener_.reset(); }

EventHub::Id EventHub::subscribe(Deliver deliver) {
  const Id id = ++next_;
  subscribers_.emplace(id, std::move(deliver));
  if (subscribers_.size() == 1) listener_->start();
  return id;
}

void EventHub::unsubscribe(Id id) {
  // An id that is unknown or already gone erases nothing, so it cannot stop the listener a second
  // time.
  if (subscribers_.erase(id) == 1 && subscribers_.empty()) listener_->stop();
}

void EventHub::job_printed(std::string job_id, print::JobRef job) {
  listener_->job_printed(std::move(job_id), std::move(job));
}

void EventHub::publish(std::string text) {
  auto event = std::make_shared<const std::string>(std::move(text));
  // The weak pointer lets the hub go while events are still queued; those are then dropped.
  boost::asio::post(network_, [self = weak_from_this(), event] {
    auto hub = self.lock();
    if (!hub) return;
    // A delivery may close its connection; it leaves the table only later, but the ids
    // are taken first all the same.
    std::vector<Id> ids;
    ids.reserve(hub->subscribers_.size());
    for (const auto& [id, deliver] : hub->subscribers_) ids.push_back(id);
    for (Id id : ids) {
      // Looked up again for each id: if delivery to 1 removed 2, then 2 is skipped and 3 is still
      // served.
      if (auto it = hub->subscribers_.find(id); it != hub->subscribers_.end()) it->second(event);
    }
  });
}

}  // namespace quillmar::server
