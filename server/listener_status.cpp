/*
 * Hands a bind failure to at most one watcher: failed() and on_failure() take the same lock, so a
 * watcher is either kept before the failure or turned away after it.
 */
#include "server/listener_status.h"

#include <utility>

namespace quillmar::server {

void ListenerStatus::failed(std::error_code error) {
  std::function<void(std::error_code)> watcher;
  {
    std::lock_guard lock(mutex_);
    failure_ = error;
    // Taken out here, so a second report calls nobody.
    watcher = std::exchange(watcher_, nullptr);
  }
  if (watcher) watcher(error);
}

std::optional<std::error_code> ListenerStatus::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool ListenerStatus::on_failure(std::function<void(std::error_code)> watcher) {
  std::lock_guard lock(mutex_);
  if (failure_) return false;
  watcher_ = std::move(watcher);
  return true;
}

}  // namespace quillmar::server
