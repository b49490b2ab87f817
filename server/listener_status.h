// Whether the agent listens: the server task reports once that it could not bind, and the
// tray and the status window read it, so that they say the agent cannot be reached
// instead of showing a pairing code that no page could use.
//
// Thread-safe: one mutex guards the outcome and the watchers. A watcher runs on the
// thread that reports the outcome, outside the lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

namespace quillmar::server {

class ListenerStatus {
 public:
  ListenerStatus() = default;
  ListenerStatus(ListenerStatus&&) noexcept {}  // only before the state is shared: starts afresh
  ListenerStatus& operator=(ListenerStatus&&) = delete;

  void failed(std::error_code error);
  // The server reports that the port listens.
  void listening();
  std::optional<std::error_code> failure() const;
  // Keeps watcher, to be called when binding fails; false, keeping nothing, when it has
  // failed already.
  bool on_failure(std::function<void(std::error_code)> watcher);
  // Calls outcome once, as soon as it is known: with nothing when the port listens, with
  // the error when binding failed (at once, on this thread, when it is known already).
  void when_known(std::function<void(std::optional<std::error_code>)> outcome);

 private:
  mutable std::mutex mutex_;
  std::optional<std::error_code> failure_;                       // guarded by mutex_
  bool listening_ = false;                                       // guarded by mutex_
  std::function<void(std::error_code)> watcher_;                 // guarded by mutex_
  std::function<void(std::optional<std::error_code>)> outcome_;  // guarded by mutex_
};

}  // namespace quillmar::server
