// The jobs the agent printed, by the web app's job id: the last kJobLogSize taken within
// kJobLogAge. A job id printed again stands for the newer job. Ids are kept as their
// BLAKE2b hash, so that memory and the file do not grow with their length.
//
// Given a file, the log reads it once when made and keeps each change there before the
// call returns: one line appended per change (job_file.h), and the file written anew, whole
// and atomically (mode 0600, without waiting for the disk: it outlives a killed agent, not a
// power cut), once it holds twice as many lines as the log keeps jobs, or when an append
// failed. A file larger than kJobFileMaxSize is refused by its size, unread; a last line a
// kill cut short is dropped, every whole line kept; a file that cannot be read otherwise is
// logged once and replaced by the next write. A write that fails is logged once (until one
// succeeds again).
//
// "once": a job id sent with it prints at most once within kJobLogAge. The caller claims
// the id, and the log answers what to do:
//   - Done: answer with its outcome, print nothing (the id was printed before, or the job
//     could not be recorded: then nothing may be printed);
//   - InFlight: another call prints this id now; wait() for its outcome;
//   - Go: print under job_name, the job-name the print service keeps, which the file
//     already holds as pending (so that a kill before settle leaves it findable); with
//     look_first, an earlier attempt may have been taken under that name (a killed run, a
//     failed call): look for it at the print service first. Then settle the id with what
//     became of it, exactly once. A failure settled keeps the job pending: the next claim
//     looks for it first.
//
// Safe from several threads at once: mutex_ guards the entries, the calls in flight and the
// file; every method takes it. InFlight::wait blocks until the id is settled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "print/job.h"
#include "print/job_file.h"

namespace quillmar::print {

inline constexpr std::size_t kJobLogSize = 1000;
inline constexpr std::chrono::hours kJobLogAge{24};
// Far above the lines the log lets the file reach; a larger file is not ours.
inline constexpr std::size_t kJobFileMaxSize = 1 << 20;

class JobLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // What a "once" call answers: success (Printed), or the text for the web app.
  using Outcome = std::expected<void, std::string>;
  // What became of a job: the job the print service took (when it told), or the text for
  // the web app.
  using Taken = std::expected<std::optional<JobRef>, std::string>;

 private:
  struct Flight {
    bool done = false;
    Outcome outcome;
  };

 public:
  struct Done {
    Outcome outcome;
  };
  class InFlight {
   public:
    // Blocks until the call that prints the id settles it; its outcome.
    Outcome wait() const;

   private:
    friend class JobLog;
    InFlight(const JobLog& log, std::shared_ptr<Flight> flight)
        : log_(&log), flight_(std::move(flight)) {}
    const JobLog* log_;
    std::shared_ptr<Flight> flight_;
  };
  struct Go {
    std::string job_name;
    bool look_first = false;
  };
  using Claim = std::variant<Done, InFlight, Go>;

  JobLog() = default;  // in memory only
  // Reads the jobs kept in path (none when it is missing) and keeps each change there.
  explicit JobLog(std::filesystem::path path, Clock clock = {});
  JobLog(JobLog&& other) noexcept;  // only before the log is shared
  JobLog& operator=(JobLog&&) = delete;

  void remember(std::string_view job_id, JobRef job);
  // The job last taken under job_id; nothing for one still pending.
  std::optional<JobRef> find(std::string_view job_id) const;
  // The job-name of the "once" job under job_id not yet known to be taken, if any.
  std::optional<std::string> pending_name(std::string_view job_id) const;
  std::size_t size() const;

  Claim claim(std::string_view job_id);
  // What became of the job claimed with Go; lets those waiting go.
  void settle(std::string_view job_id, const Taken& taken);

 private:
  static JobKey key_of(std::string_view job_id);
  std::int64_t now() const;
  bool fresh(const StoredJob& job, std::int64_t now) const;
  // Adds or replaces an entry and drops what the bounds leave out.
  void add_locked(StoredJob job);
  // Keeps job in the file: its line appended, or the file written whole with it.
  std::error_code write_locked(const StoredJob& job);
  std::error_code write_whole_locked(const StoredJob& job);
  void load();

  std::filesystem::path path_;  // empty: memory only
  Clock clock_;

  mutable std::mutex mutex_;
  std::list<StoredJob> entries_;                             // guarded by mutex_, oldest first
  std::map<JobKey, std::list<StoredJob>::iterator> by_key_;  // guarded by mutex_
  std::map<JobKey, std::shared_ptr<Flight>> in_flight_;      // guarded by mutex_
  mutable std::condition_variable settled_;                  // a Flight became done
  std::size_t lines_ = 0;      // guarded by mutex_: the file's lines after its header
  bool file_sound_ = false;    // guarded by mutex_: a line appended is read back
  bool write_failed_ = false;  // guarded by mutex_: logged already
};

}  // namespace quillmar::print
