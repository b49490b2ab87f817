// The jobs this run of the agent printed, by the web app's job id: the last kJobLogSize.
// A job id printed again stands for the newer job. Ids are kept as their BLAKE2b hash, so
// that memory does not grow with their length.
//
// Safe from several threads at once: one mutex guards the entries. Nothing is kept across
// runs.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "print/job.h"

namespace quillmar::print {

inline constexpr std::size_t kJobLogSize = 1000;

class JobLog {
 public:
  JobLog() = default;
  JobLog(JobLog&& other) noexcept;  // only before the log is shared
  JobLog& operator=(JobLog&&) = delete;

  // const: the log is shared read-only inside AgentState; the mutex guards every change.
  void remember(std::string_view job_id, JobRef job) const;
  std::optional<JobRef> find(std::string_view job_id) const;
  std::size_t size() const;

 private:
  using Key = std::array<unsigned char, 32>;
  struct Entry {
    Key key;
    JobRef job;
  };
  static Key key_of(std::string_view job_id);

  mutable std::mutex mutex_;
  mutable std::list<Entry> entries_;                          // guarded by mutex_, oldest first
  mutable std::map<Key, std::list<Entry>::iterator> by_key_;  // guarded by mutex_
};

}  // namespace quillmar::print
