// One budget for the bytes of WebSocket messages held across all connections, so that
// what peers send (before any pairing) can never make the agent hold more than the
// budget, however many connections send large messages at once.
//
// A connection claims each data frame, with the size its message will have after it,
// before it reads the payload; when the claim does not fit, it waits without reading (the
// kernel's socket buffers then hold the sender back) until other messages give their
// bytes back. Nothing is refused and nothing is lost: a message of the largest size
// always fits alone.
//
// A claim fits when the bytes held, with it, plus what its message may still grow by (up
// to the largest message size, or nothing once its last frame is claimed) stay within
// the budget. So the message admitted last can always be finished, and messages waiting
// for each other's bytes never hold each other up for good.
//
// Messages of up to kUncountedMessage bytes are not counted: they are read and answered
// at once, and cost no more than a connection's read buffer. So a full budget never holds
// up a small request such as Status on another connection.
//
// Thread-safe: claims and releases from any thread; a claim that waited resumes on its
// coroutine's executor. The budget must outlive every claim and every waiting coroutine.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace quillmar::server {

inline constexpr std::size_t kUncountedMessage = 4096;

class MessageBudget {
 public:
  // The bytes one message holds; given back when it is destroyed or reset. Not moved
  // while its message waits.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(MessageBudget& budget) : budget_(&budget) {}
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim() { reset(); }

    void reset();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class MessageBudget;
    MessageBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // capacity: bytes; largest_message: the size no message may pass (at most capacity).
  MessageBudget(std::size_t capacity, std::size_t largest_message);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Counts the message of `claim` at message_size bytes (its size with the frame about to
  // be read) if that fits now, or when it is not counted at all; false: call wait().
  bool try_claim(Claim& claim, std::size_t message_size, bool last_frame);

  // Waits until the claim fits, then counts it.
  boost::asio::awaitable<void> wait(Claim& claim, std::size_t message_size, bool last_frame);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Claim* claim;
    std::size_t message_size;
    bool last_frame;
    boost::asio::any_io_executor work;  // keeps the waiter's executor from running dry
    boost::asio::any_completion_handler<void()> resume;
  };

  bool fits(const Claim& claim, std::size_t message_size, bool last_frame) const;
  void count(Claim& claim, std::size_t message_size);
  void give_back(Claim& claim);

  const std::size_t capacity_;
  const std::size_t largest_message_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;        // guarded by mutex_
  std::deque<Waiter> waiters_;  // guarded by mutex_; oldest first
};

}  // namespace quillmar::server
