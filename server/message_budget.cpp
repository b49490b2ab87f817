/*
 * Keeps a running total of claimed bytes and a queue of coroutines whose claims did not fit.
 * try_claim and wait apply the same admission test under the mutex, the second queueing what the
 * first turns away. Bytes returned through Claim::reset, or a waiter's cancellation, start another
 * pass over the queue. Waiters leave the list under the lock and are resumed after it is released.
 */
#include "server/message_budget.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quillmar::server {

namespace asio = boost::asio;

namespace {

// Posts rather than calls, so the handler never runs inside the give_back, cancel or wait that
// released it.
template <typename Handler>
void resume(const asio::any_io_executor& work, Handler handler, bool counted) {
  asio::post(work,
             [handler = std::move(handler), counted]() mutable { std::move(handler)(counted); });
}

}  // namespace

// The source is left at zero bytes, so its destructor gives nothing back and the bytes are
// returned once.
MessageBudget::Claim::Claim(Claim&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

MessageBudget::Claim& MessageBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MessageBudget::Claim::reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->give_back(*this);
}

MessageBudget::MessageBudget(std::size_t capacity, std::size_t largest_message)
    : capacity_(capacity), largest_message_(std::min(largest_message, capacity)) {}

// Swaps the claim's present bytes for its bound: with capacity 100, largest message 50 and 60
// held, 20 of them by this claim, a bound of 50 gives 60 - 20 + 50 = 90, which fits.
bool MessageBudget::fits(const Claim& claim, std::size_t bound) const {
  return held_ - claim.bytes_ + std::min(bound, largest_message_) <= capacity_;
}

bool MessageBudget::admissible(const Claim& claim, std::size_t bound) const {
  // A message that holds nothing yet may not pass one that waits.
  return (claim.bytes_ > 0 || waiters_.empty()) && fits(claim, bound);
}

// Needs mutex_ held. If size is below the claim's bytes, the unsigned difference wraps and the
// addition wraps back to the right total.
void MessageBudget::count(Claim& claim, std::size_t size) {
  held_ += size - claim.bytes_;
  claim.bytes_ = size;
}

bool MessageBudget::try_claim(Claim& claim, std::size_t size, std::size_t bound) {
  if (size <= kUncountedMessage) return true;
  bound = std::max(size, bound);
  std::lock_guard lock(mutex_);
  if (!admissible(claim, bound)) return false;
  count(claim, size);
  return true;
}

asio::awaitable<bool> MessageBudget::wait(Claim& claim, std::size_t size, std::size_t bound) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, &claim, size, bound = std::max(size, bound)](auto handler) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        std::unique_lock lock(mutex_);
        // Tested again because bytes may have come back since try_claim failed; queueing
        // regardless could leave the waiter with nobody to wake it.
        if (admissible(claim, bound)) {
          count(claim, size);
          lock.unlock();
          resume(work, std::move(handler), true);
          return;
        }
        const std::uint64_t id = next_id_++;
        waiters_.push_back(Waiter{id, &claim, size, bound, std::move(work), std::move(handler)});
        // The type-erased handler carries the waiter's cancellation on to a slot of its own.
        // Emitted on the waiter's own executor, while it waits here.
        if (auto slot = waiters_.back().resume.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        }
      },
      asio::use_awaitable);
}

void MessageBudget::admit_waiters(std::list<Waiter>& ready) {
  bool queued_ahead = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const bool holds = it->claim->bytes_ > 0;
    // If A holds nothing and does not fit, B behind it, also empty, stays even when it would fit,
    // while C, which holds bytes, may still go.
    if ((holds || !queued_ahead) && fits(*it->claim, it->bound)) {
      count(*it->claim, it->size);
      auto next = std::next(it);
      ready.splice(ready.end(), waiters_, it);
      it = next;
    } else {
      queued_ahead = true;
      ++it;
    }
  }
}

void MessageBudget::give_back(Claim& claim) {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    held_ -= claim.bytes_;
    claim.bytes_ = 0;
    admit_waiters(ready);
  }
  // Outside the lock: a resumed coroutine may give bytes back at once.
  for (Waiter& w : ready) resume(w.work, std::move(w.resume), true);
}

// The mutex settles a race with admission: whichever takes the waiter off the list first decides
// whether it resumes with true or false.
void MessageBudget::cancel(std::uint64_t id) {
  std::list<Waiter> ready;
  std::list<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already admitted
    cancelled.splice(cancelled.end(), waiters_, it);
    // Those it held back may go now.
    admit_waiters(ready);
  }
  for (Waiter& w : cancelled) resume(w.work, std::move(w.resume), false);
  for (Waiter& w : ready) resume(w.work, std::move(w.resume), true);
}

std::size_t MessageBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t MessageBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quillmar::server
