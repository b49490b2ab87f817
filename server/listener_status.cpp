/*
 * Records under one mutex whether the port listens or binding failed, and passes that result to
 * the callbacks registered for it. Reports swap the callbacks out of the shared state under the
 * lock and call them after releasing it, so a callback may call back into this object without
 * deadlocking.
 */
#include "server/listener_status.h"

#include <utility>

namespace quillmar::server {

void ListenerStatus::failed(std::error_code error) {
  std::function<void(std::error_code)> watcher;
  std::function<void(std::optional<std::error_code>)> outcome;
  {
    std::lock_guard lock(mutex_);
    failure_ = error;
    watcher = std::exchange(watcher_, nullptr);
    outcome = std::exchange(outcome_, nullptr);
  }
  if (watcher) watcher(error);
  if (outcome) outcome(error);
}

void ListenerStatus::listening() {
  std::function<void(std::optional<std::error_code>)> outcome;
  {
    std::lock_guard lock(mutex_);
    listening_ = true;
    outcome = std::exchange(outcome_, nullptr);
  }
  if (outcome) outcome(std::nullopt);
}

void ListenerStatus::when_known(std::function<void(std::optional<std::error_code>)> outcome) {
  std::optional<std::error_code> known;
  {
    std::lock_guard lock(mutex_);
    // Checking and storing under one lock leaves no gap in which a report could slip by and the
    // callback never run.
    if (!failure_ && !listening_) {
      outcome_ = std::move(outcome);
      return;
    }
    known = failure_;
  }
  outcome(known);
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
