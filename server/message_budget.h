// One budget for the bytes of WebSocket messages held across all connections, so that
// what peers send (before any pairing) can never make the agent hold more than the
// budget, however many connections send large messages at once.
//
// A connection claims a message's bytes as they arrive: a block at a time, just before it
// reads the block. So a peer that announces a large frame and sends nothing holds one
// block, not the frame. When a claim does not fit, the connection waits without reading
// (the kernel's socket buffers then hold the sender back) until other messages give their
// bytes back. Nothing is refused and nothing is lost: a message of the largest size always
// fits alone.
//
// Each claim names the size the message may still reach, its bound: the end of the frame
// being read when that frame is its last, else the largest message size. A claim fits
// when the bytes the other messages hold, plus its own bound, stay within the budget. So
// the message that claimed last can always be finished, and messages waiting for each
// other's bytes never hold each other up for good.
//
// Order: a message that holds bytes goes on whenever its claim fits. A message that holds
// none yet waits behind every waiting claim, first come first served, so a large message
// is never overtaken for ever by smaller ones; it waits at most until the messages that
// hold bytes are finished.
//
// Messages of up to kUncountedMessage bytes are not counted: they are read and answered
// at once, and cost no more than a connection's read buffer. So a full budget never holds
// up a small request such as Status on another connection.
//
// Thread-safe: claims and releases from any thread; a claim that waited resumes on its
// coroutine's executor. A waiting claim leaves the queue when its wait is cancelled
// (per-operation cancellation, as the || of awaitable operators emits). The budget must
// outlive every claim and every waiting coroutine.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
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

  // Counts the message of `claim` at `size` bytes (what it holds once the block about to
  // be read is in), with `bound` the size it may reach (taken as at least size and at most
  // the largest message), if that fits now, or when it is not counted at all; false: call
  // wait().
  bool try_claim(Claim& claim, std::size_t size, std::size_t bound);

  // Waits until the claim fits, then counts it: true. False: the wait was cancelled, the
  // claim left the queue and counts nothing more.
  boost::asio::awaitable<bool> wait(Claim& claim, std::size_t size, std::size_t bound);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id;
    Claim* claim;
    std::size_t size;
    std::size_t bound;
    boost::asio::any_io_executor work;  // keeps the waiter's executor from running dry
    boost::asio::any_completion_handler<void(bool)> resume;
  };

  bool fits(const Claim& claim, std::size_t bound) const;
  bool admissible(const Claim& claim, std::size_t bound) const;
  void count(Claim& claim, std::size_t size);
  void give_back(Claim& claim);
  void cancel(std::uint64_t id);
  // Moves the waiters that now fit, in order, to `ready`, counted. Under mutex_.
  void admit_waiters(std::list<Waiter>& ready);

  const std::size_t capacity_;
  const std::size_t largest_message_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;       // guarded by mutex_
  std::list<Waiter> waiters_;  // guarded by mutex_; oldest first
  std::uint64_t next_id_ = 0;  // guarded by mutex_
};

}  // namespace quillmar::server
