// Changes of the printers and of the agent's own jobs, from the scheduler's own event
// notifications (IPP, the "ippget" pull method): one subscription at the scheduler for the
// whole agent, held only while someone wants the events.
//
// While started, the listener:
// - makes the subscription (Create-Printer-Subscriptions for the whole scheduler, so that it
//   carries every printer's events and every job's: no subscription per job is needed), with
//   a lease of kLease, renewed when half of it has gone;
// - asks for its events (Get-Notifications with notify-wait). The CUPS scheduler answers at
//   once rather than holding the request, and asks to be polled again in up to 60 s; the
//   listener asks again kPollPause after an answer instead, so that a change reaches the
//   page in a fraction of a second;
// - on printer events, compares the printers now (list_printer_details) with those it
//   reported last: each one added, removed, or changed in what PrinterStatus holds, goes to
//   the sink; so do the unfinished jobs of the agent's on a changed printer, when their
//   JobProgress (which carries their printer's state) changed;
// - on a job event for a job the agent printed (job_printed), its JobProgress, when changed;
// - makes a full refresh, every printer and every unfinished job of the agent's reported
//   whether changed or not, when it may have missed events: a gap in the events' sequence
//   numbers (the scheduler keeps only so many), or a scheduler that restarted (its
//   connection had to be made again, it says server-started, or it no longer knows the
//   subscription). The subscription is then made again: a scheduler that restarted may
//   restore it with stale sequence numbers.
// Stopped, it cancels the subscription, then waits on a condition variable with no time-out:
// an agent nobody subscribes to wakes up for nothing.
//
// Threads: start(), stop() and job_printed() from any thread; the sink is called on the
// listener's own thread, made at the first start() and joined by the destructor. mutex_
// guards what those calls share with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "print/job.h"
#include "print/job_status.h"
#include "print/printer_details.h"

namespace quillmar::print {

inline constexpr std::chrono::seconds kLease{300};
inline constexpr std::chrono::milliseconds kPollPause{100};
// After the scheduler could not be reached, or refused the subscription.
inline constexpr std::chrono::milliseconds kRetryPause{500};
// Jobs followed at most; the oldest go first.
inline constexpr std::size_t kFollowedJobs = 1000;

// Pure parts, exposed for tests.

// What one notification says.
struct Notification {
  int sequence = 0;
  std::string event;                          // notify-subscribed-event
  int job = 0;                                // notify-job-id; 0 for none
  int job_state = 0;                          // job-state, for a job's event
  std::vector<std::string> job_reasons = {};  // job-state-reasons, "none" left out

  friend bool operator==(const Notification&, const Notification&) = default;
};

// What a batch of notifications asks of the listener, given the sequence number it expects
// next (the first of a subscription is 1).
struct Batch {
  bool printers = false;                // some printer changed, or was added or removed
  std::vector<Notification> jobs = {};  // the jobs' events, in order
  bool missed = false;                  // a gap in sequence numbers: events were lost
  bool restarted = false;               // the scheduler started again
  int next = 0;                         // the sequence number to ask for next

  friend bool operator==(const Batch&, const Batch&) = default;
};
Batch read_batch(const std::vector<Notification>& notifications, int expected);

// Where the changes go; called on the listener's thread, one call at a time.
struct PrinterEventSink {
  // removed: the printer as it was last reported.
  std::function<void(const PrinterStatus& printer, bool removed)> printer_changed;
  std::function<void(const std::string& job_id, const JobProgress& progress)> job_changed;
  // The scheduler said a printer changed, or may have (before the changes are reported):
  // what the agent knows of its destinations is to be looked up afresh. May be empty.
  std::function<void()> destinations_changed = {};
};

class PrinterEvents {
 public:
  explicit PrinterEvents(PrinterEventSink sink);
  ~PrinterEvents();  // cancels the subscription, if any, and joins the thread
  PrinterEvents(const PrinterEvents&) = delete;
  PrinterEvents& operator=(const PrinterEvents&) = delete;

  // Someone wants events from now on: the first call makes the thread, each call after a
  // stop() makes a subscription again and then reports every printer as it is (a change
  // before the subscription stood has no event of its own).
  void start();
  // Nobody wants them any more.
  void stop();
  // A job the agent printed, reported under job_id from now on until it has ended.
  void job_printed(std::string job_id, JobRef job);

 private:
  struct Followed {
    std::string job_id;
    JobRef job;
    std::optional<JobProgress> last;  // as last reported
    std::uint64_t order = 0;          // when it was printed, to drop the oldest
  };
  class Session;  // the subscription and the connection it is polled on: thread only

  void run();
  // Waits up to `pause` (none: until wanted), or until stopped, or (for_jobs) until a job
  // printed is to be looked at; false when the listener should quit.
  bool wait(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> pause,
            bool for_jobs);
  // Reports the printers that changed since last reported (all: every one).
  void report_printers(bool all);
  // Asks the scheduler about followed jobs and reports those whose progress changed: the
  // jobs with these numbers, or on these queues, or (all) every one, changed or not.
  void check_jobs(const std::vector<int>& numbers, const std::vector<std::string>& queues,
                  bool all);
  // Reports followed jobs as their events say, each with its printer as it is now.
  void report_job_events(const std::vector<Notification>& events);
  // Reports the job's progress if changed, and forgets the job once it has ended.
  void report_job(int number, const JobProgress& progress, bool even_unchanged);

  PrinterEventSink sink_;
  // The printers as last reported, by queue; the listener's thread only.
  std::map<std::string, PrinterStatus> printers_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;   // wanted_, quit_ or to_check_ changed
  bool wanted_ = false;               // guarded by mutex_
  bool quit_ = false;                 // guarded by mutex_
  std::map<int, Followed> followed_;  // guarded by mutex_: by job number
  std::vector<int> to_check_;         // guarded by mutex_: job numbers printed meanwhile
  std::uint64_t printed_ = 0;         // guarded by mutex_
  std::thread thread_;                // made under mutex_ by the first start()
};

}  // namespace quillmar::print
