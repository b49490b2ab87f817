// The events of the connections that subscribed: what the print side's listener reports
// (print/printer_events.h), written once as wire text (PrinterChanged, JobChanged) and handed
// to every subscriber. The listener runs, and holds its one subscription at the scheduler,
// only while at least one connection subscribes.
//
// Made once by app/ and shared through SharedState. Threads: subscribe() and unsubscribe()
// on the network thread only, where each Deliver is also called (the subscribers have no
// lock: only that thread uses them); job_printed() from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "print/job.h"
#include "print/printer_events.h"

namespace quillmar::server {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  using Id = std::uint64_t;
  // Takes one event's text; called on the network thread.
  using Deliver = std::function<void(std::shared_ptr<const std::string> event)>;

  // network: the executor of the network thread; printers_changed, called on the
  // listener's thread when the scheduler tells of a printer change (the print service's
  // hook for what it knows of the destinations, PrintService::printers_changed).
  static std::shared_ptr<EventHub> make(boost::asio::any_io_executor network,
                                        std::function<void()> printers_changed = {});
  ~EventHub();

  Id subscribe(Deliver deliver);
  void unsubscribe(Id id);
  // A job this agent printed, so that its changes go out as JobChanged under job_id.
  void job_printed(std::string job_id, print::JobRef job);

  std::size_t subscribers() const { return subscribers_.size(); }

 private:
  EventHub(boost::asio::any_io_executor network, std::function<void()> printers_changed);
  // From the listener's thread: sends the text on to the network thread.
  void publish(std::string text);

  boost::asio::any_io_executor network_;
  std::map<Id, Deliver> subscribers_;  // network thread only
  Id next_ = 0;
  std::unique_ptr<print::PrinterEvents> listener_;  // last: it calls publish() until it goes
};

}  // namespace quillmar::server
