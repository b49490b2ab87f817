#include "print/printer_events.h"

#include <cups/cups.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace quillmar::print {
namespace {

using Clock = std::chrono::steady_clock;

// Printer events, job events, and the scheduler's own start.
const char* const kSubscribedEvents[] = {
    "printer-state-changed", "printer-added",     "printer-deleted",
    "printer-modified",      "job-state-changed", "job-created",
    "job-completed",         "server-started",    "server-restarted",
};

bool ended(std::string_view job_state) {
  return job_state == "completed" || job_state == "canceled" || job_state == "aborted";
}

// A request to the whole scheduler, as this user.
ipp_t* scheduler_request(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

bool succeeded(ipp_t* response) {
  return response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// The socket's inode: a connection made again (libcups reconnects by itself) has another.
ino_t socket_of(http_t* http) {
  struct stat st {};
  const int fd = httpGetFd(http);
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

enum class Polled { kEvents, kGone, kUnreachable };

Polled get_notifications(http_t* http, int id, int from, std::vector<Notification>& out) {
  ipp_t* request = scheduler_request(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", from);
  ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 1);
  ipp_t* response = cupsDoRequest(http, request, "/");
  if (response == nullptr) return Polled::kUnreachable;
  if (!succeeded(response)) {
    ippDelete(response);
    return Polled::kGone;
  }
  std::optional<Notification> current;
  auto flush = [&] {
    if (current && current->sequence > 0) out.push_back(std::move(*current));
    current.reset();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
       a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (name == nullptr) {
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) continue;
    if (!current) current.emplace();
    const std::string_view n(name);
    if (n == "notify-sequence-number") {
      current->sequence = ippGetInteger(a, 0);
    } else if (n == "notify-subscribed-event") {
      if (const char* s = ippGetString(a, 0, nullptr)) current->event = s;
    } else if (n == "notify-job-id") {
      current->job = ippGetInteger(a, 0);
    } else if (n == "job-state") {
      current->job_state = ippGetInteger(a, 0);
    } else if (n == "job-state-reasons") {
      for (int i = 0; i < ippGetCount(a); ++i) {
        const char* s = ippGetString(a, i, nullptr);
        if (s != nullptr && std::string_view(s) != "none")
          current->job_reasons.push_back(utf8::lossy(s));
      }
    }
  }
  flush();
  ippDelete(response);
  return Polled::kEvents;
}

// The subscription, and the connection it is polled on; the listener's thread only.
struct Subscription {
  http_t* http = nullptr;
  int id = 0;         // 0: none
  ino_t socket = 0;   // of the connection it was made on
  int next = 1;       // the sequence number to ask for
  bool lost = false;  // the scheduler went away: a scheduler started again may restore it
  Clock::time_point renewed;

  ~Subscription() { disconnect(); }

  bool connect() {
    if (http == nullptr) {
      http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000,
                          nullptr);
    }
    return http != nullptr;
  }
  void disconnect() {
    if (http != nullptr) httpClose(http);
    http = nullptr;
  }

  bool make() {
    ipp_t* request = scheduler_request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(kSubscribedEvents)), nullptr, kSubscribedEvents);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(kLease.count()));
    ipp_t* response = cupsDoRequest(http, request, "/");
    id = 0;
    if (succeeded(response)) {
      if (ipp_attribute_t* a =
              ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER)) {
        id = ippGetInteger(a, 0);
      }
    }
    ippDelete(response);
    socket = socket_of(http);
    next = 1;
    renewed = Clock::now();
    return id > 0;
  }

  // Renews the lease once half of it has gone; false when the subscription is gone.
  bool renew_when_due() {
    if (Clock::now() - renewed < kLease / 2) return true;
    ipp_t* request = scheduler_request(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(kLease.count()));
    ipp_t* response = cupsDoRequest(http, request, "/");
    const bool renewed_now = succeeded(response);
    ippDelete(response);
    renewed = Clock::now();
    return renewed_now;
  }

  // Cancels it at the scheduler, which may have forgotten it already; false when the
  // scheduler could not be reached (it is still to be cancelled).
  bool cancel() {
    if (id <= 0) return true;
    if (http == nullptr) return false;
    ipp_t* request = scheduler_request(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (response == nullptr) return false;
    ippDelete(response);
    id = 0;
    return true;
  }
};

}  // namespace

Batch read_batch(const std::vector<Notification>& notifications, int expected) {
  Batch b;
  b.next = expected;
  for (const Notification& n : notifications) {
    if (n.sequence < b.next) continue;  // seen already
    if (n.sequence > b.next) b.missed = true;
    b.next = n.sequence + 1;
    if (n.event.starts_with("server-")) {
      b.restarted = true;
    } else if (n.event.starts_with("printer-")) {
      b.printers = true;
    } else if (n.job > 0) {
      b.jobs.push_back(n);
    }
  }
  return b;
}

PrinterEvents::PrinterEvents(PrinterEventSink sink) : sink_(std::move(sink)) {}

PrinterEvents::~PrinterEvents() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrinterEvents::start() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void PrinterEvents::stop() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
  }
  changed_.notify_all();
}

void PrinterEvents::job_printed(std::string job_id, JobRef job) {
  if (job.number <= 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const int number = job.number;
    followed_.insert_or_assign(
        number, Followed{std::move(job_id), std::move(job), std::nullopt, ++printed_});
    if (followed_.size() > kFollowedJobs) {
      auto oldest = std::min_element(followed_.begin(), followed_.end(), [](auto& a, auto& b) {
        return a.second.order < b.second.order;
      });
      followed_.erase(oldest);
    }
    // Events before now may have gone by unseen: the job is looked at once it is known.
    if (wanted_) {
      to_check_.push_back(number);
      wake = true;
    }
  }
  if (wake) changed_.notify_all();
}

bool PrinterEvents::wait(std::unique_lock<std::mutex>& lock,
                         std::optional<std::chrono::milliseconds> pause, bool for_jobs) {
  if (pause) {
    changed_.wait_for(lock, *pause,
                      [&] { return quit_ || !wanted_ || (for_jobs && !to_check_.empty()); });
  } else {
    changed_.wait(lock, [&] { return quit_ || wanted_; });
  }
  return !quit_;
}

void PrinterEvents::run() {
  Subscription sub;
  bool started_afresh = true;  // the next subscription is the first since start()
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_) break;
    if (!wanted_) {
      lock.unlock();
      sub.cancel();  // unreached: its lease ends it
      sub.id = 0;
      sub.lost = false;
      sub.disconnect();
      lock.lock();
      started_afresh = true;
      if (!wait(lock, std::nullopt, false)) break;
      continue;
    }
    lock.unlock();

    auto retry = [&] {
      sub.disconnect();
      lock.lock();
      return wait(lock, kRetryPause, false);  // jobs printed meanwhile wait for the scheduler
    };
    if (sub.lost) {
      // Once the scheduler is back, the one it may have restored goes before a new one.
      if (!sub.connect() || !sub.cancel()) {
        if (!retry()) break;
        continue;
      }
      sub.lost = false;
    }
    if (sub.id == 0) {
      if (!sub.connect() || !sub.make()) {
        if (!retry()) break;
        continue;
      }
      if (started_afresh) {
        // The page was told it subscribed before there was a subscription: a change since
        // then has no event, and a list taken now (which waits for the network browse
        // while it starts) would already hold it. Every printer goes out as it is now, once
        // the subscription stands; each change after that has its event.
        report_printers(true);
        started_afresh = false;
      } else {
        report_printers(true);
        check_jobs({}, {}, true);
      }
    }

    std::vector<Notification> got;
    const Polled polled =
        sub.renew_when_due() ? get_notifications(sub.http, sub.id, sub.next, got) : Polled::kGone;
    if (polled == Polled::kUnreachable) {
      sub.lost = true;  // made again once the scheduler is back, with a full refresh
      if (!retry()) break;
      continue;
    }
    const Batch batch = read_batch(got, sub.next);
    if (polled == Polled::kGone || socket_of(sub.http) != sub.socket || batch.restarted) {
      // The scheduler restarted or forgot us: make the subscription again. One it restored
      // may count from a stale sequence number, so it goes.
      sub.lost = true;
      lock.lock();
      continue;
    }
    sub.next = batch.next;
    if (batch.missed) {
      report_printers(true);
      check_jobs({}, {}, true);
    } else {
      if (batch.printers) report_printers(false);
      report_job_events(batch.jobs);
    }

    std::vector<int> printed;
    {
      std::lock_guard take(mutex_);
      printed.swap(to_check_);
    }
    if (!printed.empty()) check_jobs(printed, {}, false);

    lock.lock();
    // Events come in bursts: ask again at once after some.
    if (got.empty() && !wait(lock, kPollPause, true)) break;
  }
  if (lock.owns_lock()) lock.unlock();
  sub.cancel();
}

void PrinterEvents::report_printers(bool all) {
  if (sink_.destinations_changed) sink_.destinations_changed();
  std::map<std::string, PrinterStatus> now;
  std::vector<std::string> changed;
  for (PrinterStatus& p : list_printer_details()) {
    auto before = printers_.find(p.queue);
    const bool differs = before == printers_.end() || !(before->second == p);
    if (differs || all) sink_.printer_changed(p, false);
    if (differs) changed.push_back(p.queue);
    std::string queue = p.queue;
    now.insert_or_assign(std::move(queue), std::move(p));
  }
  for (const auto& [queue, p] : printers_) {
    if (now.contains(queue)) continue;
    sink_.printer_changed(p, true);
    changed.push_back(queue);
  }
  printers_ = std::move(now);
  if (!all && !changed.empty()) check_jobs({}, changed, false);
}

void PrinterEvents::check_jobs(const std::vector<int>& numbers,
                               const std::vector<std::string>& queues, bool all) {
  std::vector<std::pair<int, JobRef>> todo;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [number, f] : followed_) {
      const bool asked = all ||
                         std::find(numbers.begin(), numbers.end(), number) != numbers.end() ||
                         std::find(queues.begin(), queues.end(), f.job.queue) != queues.end();
      if (asked) todo.emplace_back(number, f.job);
    }
  }
  for (const auto& [number, job] : todo) report_job(number, job_progress(job), all);
}

void PrinterEvents::report_job_events(const std::vector<Notification>& events) {
  for (const Notification& n : events) {
    std::optional<JobRef> job;
    {
      std::lock_guard lock(mutex_);
      if (auto it = followed_.find(n.job); it != followed_.end()) job = it->second.job;
    }
    if (!job) continue;
    JobProgress progress{job_state_name(n.job_state), n.job_reasons, queue_state(job->queue)};
    report_job(n.job, progress, false);
  }
}

void PrinterEvents::report_job(int number, const JobProgress& progress, bool even_unchanged) {
  std::string job_id;
  {
    std::lock_guard lock(mutex_);
    auto it = followed_.find(number);
    if (it == followed_.end()) return;
    Followed& f = it->second;
    if (!even_unchanged && f.last == progress) return;
    job_id = f.job_id;
    if (ended(progress.state)) {
      followed_.erase(it);
    } else {
      f.last = progress;
    }
  }
  sink_.job_changed(job_id, progress);
}

}  // namespace quillmar::print
