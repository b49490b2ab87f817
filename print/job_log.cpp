#include "print/job_log.h"

#include <sodium.h>

#include <utility>

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"
#include "print/print_error.h"

namespace quillmar::print {
namespace {

// The file is written anew once it holds this many lines: at most two per job kept (its
// pending line and the one that says it was taken), and no line is appended but for a
// change, so the file stays well under kJobFileMaxSize.
constexpr std::size_t kCompactAt = 2 * kJobLogSize;

// A job-name no other submission has: "quillmar-once-" and 32 random hex digits.
std::string fresh_job_name() {
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  std::string name = "quillmar-once-";
  for (unsigned char byte : random) {
    name += "0123456789abcdef"[byte >> 4];
    name += "0123456789abcdef"[byte & 0xf];
  }
  return name;
}

}  // namespace

JobLog::JobLog(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
  load();
}

JobLog::JobLog(JobLog&& other) noexcept
    : path_(std::move(other.path_)), clock_(std::move(other.clock_)) {
  std::lock_guard lock(other.mutex_);
  entries_ = std::move(other.entries_);
  by_key_ = std::move(other.by_key_);
  lines_ = other.lines_;
  file_sound_ = other.file_sound_;
  write_failed_ = other.write_failed_;
}

JobKey JobLog::key_of(std::string_view job_id) {
  JobKey key;
  // Unkeyed, so an id hashes to the same key in every run and the keys read from the file still
  // match.
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(job_id.data()),
                     job_id.size(), nullptr, 0);
  return key;
}

std::int64_t JobLog::now() const {
  const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Either way: a clock set back a day forgets as surely as one set forward.
bool JobLog::fresh(const StoredJob& job, std::int64_t now) const {
  const std::int64_t age = now - job.at;
  const std::int64_t limit = std::chrono::seconds(kJobLogAge).count();
  // Both limits are exclusive: were the limit 86400 seconds, an age of 86399 or -86399 would be
  // fresh and 86400 would not.
  return age < limit && age > -limit;
}

void JobLog::load() {
  if (path_.empty()) return;
  // A run killed while it replaced the file left its temporary copy; nothing else writes
  // the file yet.
  file::remove_leftover_temporaries(path_);
  auto text = file::read_all(path_, kJobFileMaxSize);
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      diag::line("job file at " + diag::quote(path_.string()) +
                 " is corrupt (too large); starting afresh");
    } else if (text.error() != std::errc::no_such_file_or_directory) {
      diag::line("could not read the job file " + diag::quote(path_.string()) + ": " +
                 os_error_text(text.error()) + "; starting afresh");
    }
    return;
  }
  auto read = read_job_file(*text);
  if (!read) {
    diag::line("job file at " + diag::quote(path_.string()) + " is corrupt (" + read.error() +
               "); starting afresh");
    return;
  }
  if (read->torn) {
    // A kill in the middle of an append; the next write mends the file.
    diag::line("job file at " + diag::quote(path_.string()) +
               " ends in a line cut short; keeping the " + std::to_string(read->jobs.size()) +
               " whole ones");
  }
  file_sound_ = !read->torn;
  lines_ = read->jobs.size();
  const std::int64_t t = now();
  std::lock_guard lock(mutex_);
  for (StoredJob& job : read->jobs) {
    if (!fresh(job, t)) continue;
    if (auto old = by_key_.find(job.key); old != by_key_.end()) {
      // An id sent with "once" stays a key for its day, whatever comes under it later.
      job.once = job.once || old->second->once;
      entries_.erase(old->second);
      by_key_.erase(old);
    }
    entries_.push_back(std::move(job));
    by_key_.emplace(entries_.back().key, std::prev(entries_.end()));
  }
  while (entries_.size() > kJobLogSize) {
    by_key_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

void JobLog::add_locked(StoredJob job) {
  const std::int64_t t = now();
  if (auto old = by_key_.find(job.key); old != by_key_.end()) {
    // An id sent with "once" stays a key for its day, whatever comes under it later.
    job.once = job.once || old->second->once;
    entries_.erase(old->second);
    by_key_.erase(old);
  }
  entries_.push_back(std::move(job));
  by_key_.emplace(entries_.back().key, std::prev(entries_.end()));
  while (!entries_.empty() && (entries_.size() > kJobLogSize || !fresh(entries_.front(), t))) {
    by_key_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

std::error_code JobLog::write_locked(const StoredJob& job) {
  if (path_.empty()) return {};
  if (file_sound_ && lines_ < kCompactAt) {
    std::string line;
    append_job_line(line, job);
    if (!file::append(path_, line)) {
      ++lines_;
      write_failed_ = false;
      return {};
    }
    // Part of the line may be in the file now: the whole file mends it.
    file_sound_ = false;
  }
  return write_whole_locked(job);
}

std::error_code JobLog::write_whole_locked(const StoredJob& job) {
  std::string bytes(kJobFileHeader);
  bytes.reserve(kJobFileHeader.size() + (entries_.size() + 1) * 96);
  std::size_t lines = 0;
  for (const StoredJob& entry : entries_) {
    if (entry.key == job.key) continue;  // job stands for it
    append_job_line(bytes, entry);
    ++lines;
  }
  append_job_line(bytes, job);
  if (auto ec = file::replace_atomically(path_, bytes, file::Durability::kProcess)) {
    if (!write_failed_) {
      diag::line("could not write the job file " + diag::quote(path_.string()) + ": " +
                 os_error_text(ec));
    }
    write_failed_ = true;
    return ec;
  }
  write_failed_ = false;
  file_sound_ = true;
  lines_ = lines + 1;
  return {};
}

void JobLog::remember(std::string_view job_id, JobRef job) {
  StoredJob entry{key_of(job_id), now(), false, std::move(job), {}};
  std::lock_guard lock(mutex_);
  // A failed write is logged; JobStatus still knows the job in this run.
  (void)write_locked(entry);
  add_locked(std::move(entry));
}

std::optional<JobRef> JobLog::find(std::string_view job_id) const {
  const JobKey key = key_of(job_id);
  const std::int64_t t = now();
  std::lock_guard lock(mutex_);
  auto found = by_key_.find(key);
  // An entry without a CUPS job, pending or of unknown number, also gives nullopt.
  if (found == by_key_.end() || !fresh(*found->second, t)) return std::nullopt;
  return found->second->job;
}

std::optional<std::string> JobLog::pending_name(std::string_view job_id) const {
  const JobKey key = key_of(job_id);
  const std::int64_t t = now();
  std::lock_guard lock(mutex_);
  auto found = by_key_.find(key);
  if (found == by_key_.end() || !fresh(*found->second, t) || found->second->pending.empty()) {
    return std::nullopt;
  }
  return found->second->pending;
}

std::size_t JobLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

JobLog::Outcome JobLog::InFlight::wait() const {
  std::unique_lock lock(log_->mutex_);
  log_->settled_.wait(lock, [&] { return flight_->done; });
  return flight_->outcome;
}

JobLog::Claim JobLog::claim(std::string_view job_id) {
  const JobKey key = key_of(job_id);
  std::lock_guard lock(mutex_);
  if (auto running = in_flight_.find(key); running != in_flight_.end()) {
    return InFlight(*this, running->second);
  }
  std::string earlier;  // the job-name an earlier attempt left pending
  if (auto done = by_key_.find(key);
      done != by_key_.end() && done->second->once && fresh(*done->second, now())) {
    if (done->second->pending.empty()) return Done{};
    earlier = done->second->pending;
  }
  if (earlier.empty()) {
    // Recorded before anything is printed: a job the file cannot hold is not printed.
    StoredJob pending{key, now(), true, std::nullopt, fresh_job_name()};
    if (auto ec = write_locked(pending)) {
      return Done{std::unexpected(print_error(PrintFault::kNotRecorded, os_error_text(ec)))};
    }
    earlier = pending.pending;
    add_locked(std::move(pending));
    in_flight_.emplace(key, std::make_shared<Flight>());
    return Go{std::move(earlier), false};
  }
  in_flight_.emplace(key, std::make_shared<Flight>());
  return Go{std::move(earlier), true};
}

void JobLog::settle(std::string_view job_id, const Taken& taken) {
  const JobKey key = key_of(job_id);
  {
    std::lock_guard lock(mutex_);
    auto flight = in_flight_.find(key);
    if (flight == in_flight_.end()) return;
    if (taken) {
      StoredJob entry{key, now(), true, *taken, {}};
      // A failed write is logged; the pending line the file holds is found at the
      // scheduler after a restart.
      (void)write_locked(entry);
      add_locked(std::move(entry));
      flight->second->outcome = {};
    } else {
      // The job stays pending, in memory and in the file: had the print service taken it
      // after all, the next claim finds it before printing again.
      flight->second->outcome = std::unexpected(taken.error());
    }
    flight->second->done = true;
    in_flight_.erase(flight);
  }
  settled_.notify_all();
}

}  // namespace quillmar::print
