/*
 * Remembers printed jobs by hashed id, so that an id sent with "once" is not printed again while
 * its entry is fresh. entries_ holds the jobs oldest first and by_key_ finds them; mutex_ guards
 * both, with in_flight_ and version_. print_once records a pending entry in memory and in the
 * file, prints, then has accept put the finished job in its place. Changes are numbered by
 * version_, by which write_file tells whether the file already holds them. file_mutex_ is taken
 * before mutex_, so write_file and write_pending must be called without mutex_ held.
 */
#include "print/job_log.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"

namespace quillmar::print {
namespace {

// Far above kJobLogSize lines; a larger file is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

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

// path_ and clock_ are moved before the lock is taken, and in_flight_ is not carried over, so no
// other call may be using other meanwhile.
JobLog::JobLog(JobLog&& other) noexcept : path_(std::move(other.path_)), clock_(std::move(other.clock_)) {
  std::lock_guard lock(other.mutex_);
  entries_ = std::move(other.entries_);
  by_key_ = std::move(other.by_key_);
  version_ = other.version_;
  written_ = other.written_;
  file_sound_ = other.file_sound_;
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
  // A run killed while it replaced the file left its temporary copy; nothing else writes
  // the file yet.
  if (!path_.empty()) file::remove_leftover_temporaries(path_);
  auto text = file::read_all(path_);
  if (!text) {
    // A missing file is the ordinary first start and gets no message.
    if (text.error() != std::errc::no_such_file_or_directory) {
      diag::line("could not read the job file " + diag::quote(path_.string()) + ": " +
                 os_error_text(text.error()) + "; starting afresh");
    }
    return;
  }
  auto jobs = text->size() > kMaxFileSize
                  ? std::expected<std::vector<StoredJob>, std::string>(std::unexpected("too large"))
                  : read_job_file(*text);
  if (!jobs) {
    diag::line("job file at " + diag::quote(path_.string()) + " is corrupt (" + jobs.error() +
               "); starting afresh");
    return;
  }
  // Set only once the whole file has parsed: write_pending may then append to it instead of
  // rewriting it.
  file_sound_ = true;
  const std::int64_t t = now();
  std::lock_guard lock(mutex_);
  for (StoredJob& job : *jobs) {
    if (!fresh(job, t)) continue;
    // A key can occur twice, since write_pending appends without removing the older line. The
    // later line wins.
    if (auto old = by_key_.find(job.key); old != by_key_.end()) {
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

// The caller holds mutex_. An entry already under the key is replaced by one at the back with the
// present time, which keeps entries_ in the order of adding; the result is the version that
// write_file needs.
std::uint64_t JobLog::add_locked(const JobKey& key, std::optional<JobRef> job, bool once,
                                 std::string pending) {
  const std::int64_t t = now();
  if (auto old = by_key_.find(key); old != by_key_.end()) {
    // An id sent with "once" stays a key for its day, whatever comes under it later.
    once = once || old->second->once;
    entries_.erase(old->second);
    by_key_.erase(old);
  }
  entries_.push_back(StoredJob{key, t, once, std::move(job), std::move(pending)});
  by_key_.emplace(key, std::prev(entries_.end()));
  // Only the front is examined, so a stale entry behind a fresh one can remain; find and
  // print_once therefore check fresh themselves. The new entry has age 0 and is not dropped as
  // stale.
  while (!entries_.empty() && (entries_.size() > kJobLogSize || !fresh(entries_.front(), t))) {
    by_key_.erase(entries_.front().key);
    entries_.pop_front();
  }
  return ++version_;
}

void JobLog::write_file(std::uint64_t version) {
  if (path_.empty()) return;
  std::lock_guard file_lock(file_mutex_);
  // Another call wrote a snapshot holding this change meanwhile.
  if (written_ >= version) return;
  std::string bytes(kJobFileHeader);
  std::uint64_t snapshot = 0;
  {
    std::lock_guard lock(mutex_);
    bytes.reserve(kJobFileHeader.size() + entries_.size() * 96);
    for (const StoredJob& job : entries_) append_job_line(bytes, job);
    // May be later than version: if changes 7 and 8 both wait to be written, the first call stores
    // 8 and the second returns early. mutex_ is released before the disk is touched, so lookups
    // need not wait for it.
    snapshot = version_;
  }
  if (auto ec = file::replace_atomically(path_, bytes, file::Durability::kProcess)) {
    // Reported once per run of failures. written_ stays as it was, so the next change writes
    // everything again.
    if (!write_failed_) {
      diag::line("could not write the job file " + diag::quote(path_.string()) + ": " +
                 os_error_text(ec));
    }
    write_failed_ = true;
    return;
  }
  write_failed_ = false;
  file_sound_ = true;
  written_ = snapshot;
}

void JobLog::write_pending(const StoredJob& job, std::uint64_t version) {
  if (path_.empty()) return;
  {
    std::lock_guard file_lock(file_mutex_);
    // Appending one line spares a rewrite of the file before each print. written_ is left alone,
    // so a later write_file still replaces the whole file.
    if (file_sound_) {
      std::string line;
      append_job_line(line, job);
      // No O_CREAT: a file that has vanished must not be started again without its header, so the
      // open fails and write_file makes a complete one.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
        if (n == static_cast<ssize_t>(line.size())) return;
      }
    }
  }
  // No file yet, or one that would not take the line: the whole file, which mends it.
  write_file(version);
}

void JobLog::accept(const JobKey& key, std::optional<JobRef> job) {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    // Replaces the pending entry under this key by one without a job-name, which is how print_once
    // knows the job is done, even when job is empty.
    version = add_locked(key, std::move(job), true);
  }
  write_file(version);
}

void JobLog::remember(std::string_view job_id, JobRef job) {
  const JobKey key = key_of(job_id);
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    version = add_locked(key, std::move(job), false);
  }
  write_file(version);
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

std::size_t JobLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<void, std::string> JobLog::print_once(std::string_view job_id,
                                                    const Printing& print) {
  // Nowhere to look a pending job up: it never reached the print service.
  return print_once(
      job_id, [&](std::string_view) { return print(); },
      [](std::string_view) { return std::expected<std::optional<JobRef>, std::string>(); });
}

std::expected<void, std::string> JobLog::print_once(std::string_view job_id,
                                                    const NamedPrinting& print,
                                                    const Finding& find) {
  const JobKey key = key_of(job_id);
  std::shared_ptr<InFlight> mine;
  std::string earlier;  // the job-name a killed run left pending
  {
    std::unique_lock lock(mutex_);
    // The same id is being printed by another thread: wait and share its outcome. The shared_ptr
    // keeps that record alive after Settle has taken it out of in_flight_.
    if (auto running = in_flight_.find(key); running != in_flight_.end()) {
      const std::shared_ptr<InFlight> theirs = running->second;
      settled_.wait(lock, [&] { return theirs->done; });
      if (theirs->error) return std::unexpected(*theirs->error);
      return {};
    }
    // An entry made by remember alone does not count here, so its id can still be printed.
    if (auto done = by_key_.find(key);
        done != by_key_.end() && done->second->once && fresh(*done->second, now())) {
      if (done->second->pending.empty()) return {};
      earlier = done->second->pending;
    }
    mine = std::make_shared<InFlight>();
    in_flight_.emplace(key, mine);
  }
  // Whatever happens below, those waiting for this call are let go.
  struct Settle {
    JobLog& log;
    const JobKey& key;
    InFlight& flight;
    ~Settle() {
      {
        std::lock_guard lock(log.mutex_);
        // Done and erased under one lock, so that a new call finds either the running print or the
        // entry it left.
        flight.done = true;
        log.in_flight_.erase(key);
      }
      log.settled_.notify_all();
    }
  } settle{*this, key, *mine};
  if (!earlier.empty()) {
    auto found = find(earlier);
    // The scheduler could not be asked, so nothing is printed; the pending entry stays and the
    // next call asks again. If the answer is that there is no such job, control falls through to a
    // new print.
    if (!found) {
      mine->error = found.error();
      return std::unexpected(std::move(found.error()));
    }
    if (*found) {
      accept(key, std::move(*found));
      return {};
    }
  }
  StoredJob pending;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    version = add_locked(key, std::nullopt, true, fresh_job_name());
    // The entry just added is at the back. It is copied because other threads may replace or drop
    // it once the lock is released.
    pending = entries_.back();
  }
  // Must come before print: a run killed in between leaves the job-name by which the next one
  // looks the job up.
  write_pending(pending, version);
  auto printed = print(pending.pending);
  if (!printed) {
    {
      // Only in memory: a pending line the file keeps is not found at the scheduler.
      std::lock_guard lock(mutex_);
      // The random job-name tells whether the entry is still this call's own. With it gone, the
      // next call with this id prints again.
      if (auto entry = by_key_.find(key);
          entry != by_key_.end() && entry->second->pending == pending.pending) {
        entries_.erase(entry->second);
        by_key_.erase(entry);
      }
    }
    mine->error = printed.error();
    return std::unexpected(std::move(printed.error()));
  }
  accept(key, std::move(*printed));
  return {};
}

}  // namespace quillmar::print
