#include "print/job_log.h"

#include <sodium.h>

#include <utility>

namespace quillmar::print {

JobLog::JobLog(JobLog&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  entries_ = std::move(other.entries_);
  by_key_ = std::move(other.by_key_);
}

JobLog::Key JobLog::key_of(std::string_view job_id) {
  Key key;
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(job_id.data()),
                     job_id.size(), nullptr, 0);
  return key;
}

void JobLog::remember(std::string_view job_id, JobRef job) const {
  const Key key = key_of(job_id);
  std::lock_guard lock(mutex_);
  if (auto old = by_key_.find(key); old != by_key_.end()) {
    entries_.erase(old->second);
    by_key_.erase(old);
  }
  entries_.push_back(Entry{key, std::move(job)});
  by_key_.emplace(key, std::prev(entries_.end()));
  if (entries_.size() > kJobLogSize) {
    by_key_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

std::optional<JobRef> JobLog::find(std::string_view job_id) const {
  const Key key = key_of(job_id);
  std::lock_guard lock(mutex_);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  return found->second->job;
}

std::size_t JobLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillmar::print
