// The jobs the agent printed, by the web app's job id: the last kJobLogSize taken within
// kJobLogAge. A job id printed again stands for the newer job. Ids are kept as their
// BLAKE2b hash, so that memory and the file do not grow with their length.
//
// Given a file, the log reads it once when made and writes it whole (atomically, mode
// 0600, without waiting for the disk: it outlives a killed agent, not a power cut) each
// time it remembers a job, before the call returns; a file that cannot be read is logged
// once and replaced by the next write. A write that fails is logged, and the log goes on
// in memory. A "once" job about to be submitted is only appended to the file, as one
// line: it is on the label's path, and the whole file is written again once it is taken.
//
// Safe from several threads at once: mutex_ guards the entries and the jobs in flight, and
// every method takes it; file_mutex_ orders the writes, so that a later snapshot never
// loses to an earlier one. print_once blocks while another call prints the same id.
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

#include "print/job.h"
#include "print/job_file.h"

namespace quillmar::print {

inline constexpr std::size_t kJobLogSize = 1000;
inline constexpr std::chrono::hours kJobLogAge{24};

class JobLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  JobLog() = default;  // in memory only
  // Reads the jobs kept in path (none when it is missing) and keeps each change there.
  explicit JobLog(std::filesystem::path path, Clock clock = {});
  JobLog(JobLog&& other) noexcept;  // only before the log is shared
  JobLog& operator=(JobLog&&) = delete;

  void remember(std::string_view job_id, JobRef job);
  std::optional<JobRef> find(std::string_view job_id) const;
  std::size_t size() const;

  // What print_once runs: the job the print service took (when it told), or the text for
  // the web app.
  using Printing = std::function<std::expected<std::optional<JobRef>, std::string>()>;

  // Runs print for job_id at most once within kJobLogAge: success without printing when a
  // call for this id succeeded before (in this run or an earlier one); the outcome of the
  // call in flight when there is one, after waiting for it; otherwise print's outcome, the
  // job remembered (and written) before this returns when it succeeded. A failure is not
  // remembered.
  std::expected<void, std::string> print_once(std::string_view job_id, const Printing& print);

  // What print_once runs when the print service can keep a job-name: it submits the job
  // under job_name. Finding: the job the print service keeps under job_name, if any; the
  // error when it cannot tell.
  using NamedPrinting =
      std::function<std::expected<std::optional<JobRef>, std::string>(std::string_view job_name)>;
  using Finding = NamedPrinting;

  // As above, and safe from a kill between the print service taking the job and the file
  // recording it: the job is recorded as pending, under a fresh job-name, before print
  // runs. A pending job left by an earlier run is looked for with find at the next call
  // for its id: found, it counts as printed; not found, the call prints; when find fails,
  // the call fails with its error and the job stays pending.
  std::expected<void, std::string> print_once(std::string_view job_id, const NamedPrinting& print,
                                              const Finding& find);

 private:
  struct InFlight {
    bool done = false;
    std::optional<std::string> error;
  };

  static JobKey key_of(std::string_view job_id);
  std::int64_t now() const;
  bool fresh(const StoredJob& job, std::int64_t now) const;
  // Adds or replaces an entry and drops what the bounds leave out; the version to write.
  std::uint64_t add_locked(const JobKey& key, std::optional<JobRef> job, bool once,
                           std::string pending = {});
  void write_file(std::uint64_t version);
  // Appends job's line when the file is sound, else writes it whole.
  void write_pending(const StoredJob& job, std::uint64_t version);
  // Records a "once" job as taken and writes the file.
  void accept(const JobKey& key, std::optional<JobRef> job);
  void load();

  std::filesystem::path path_;  // empty: memory only
  Clock clock_;

  mutable std::mutex mutex_;  // find() and size() read under it too
  std::list<StoredJob> entries_;                          // guarded by mutex_, oldest first
  std::map<JobKey, std::list<StoredJob>::iterator> by_key_;  // guarded by mutex_
  std::map<JobKey, std::shared_ptr<InFlight>> in_flight_;    // guarded by mutex_
  std::condition_variable settled_;  // an InFlight became done
  std::uint64_t version_ = 0;        // guarded by mutex_; counts changes

  std::mutex file_mutex_;
  std::uint64_t written_ = 0;  // guarded by file_mutex_: the version in the file
  bool write_failed_ = false;  // guarded by file_mutex_: logged already
  bool file_sound_ = false;    // guarded by file_mutex_: a line appended is read back
};

}  // namespace quillmar::print
