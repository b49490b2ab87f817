#include "server/message_budget.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmar::server {

namespace asio = boost::asio;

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

bool MessageBudget::fits(const Claim& claim, std::size_t message_size, bool last_frame) const {
  const std::size_t growth =
      last_frame ? 0 : largest_message_ - std::min(message_size, largest_message_);
  return held_ - claim.bytes_ + message_size + growth <= capacity_;
}

void MessageBudget::count(Claim& claim, std::size_t message_size) {
  held_ += message_size - claim.bytes_;
  claim.bytes_ = message_size;
}

bool MessageBudget::try_claim(Claim& claim, std::size_t message_size, bool last_frame) {
  if (message_size <= kUncountedMessage) return true;
  std::lock_guard lock(mutex_);
  if (!fits(claim, message_size, last_frame)) return false;
  count(claim, message_size);
  return true;
}

asio::awaitable<void> MessageBudget::wait(Claim& claim, std::size_t message_size,
                                          bool last_frame) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &claim, message_size, last_frame](auto handler) {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        std::unique_lock lock(mutex_);
        if (fits(claim, message_size, last_frame)) {
          count(claim, message_size);
          lock.unlock();
          asio::post(work, std::move(handler));
          return;
        }
        waiters_.push_back(
            Waiter{&claim, message_size, last_frame, std::move(work), std::move(handler)});
      },
      asio::use_awaitable);
}

void MessageBudget::give_back(Claim& claim) {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    held_ -= claim.bytes_;
    claim.bytes_ = 0;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (fits(*it->claim, it->message_size, it->last_frame)) {
        count(*it->claim, it->message_size);
        ready.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a resumed coroutine may give bytes back at once.
  for (Waiter& w : ready) asio::post(w.work, std::move(w.resume));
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
