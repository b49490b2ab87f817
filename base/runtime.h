// The shared asynchronous runtime: an io_context run by network threads (one unless
// asked otherwise), plus a small separate pool for blocking calls (CUPS, lp, the pairing
// file, large messages), so that network threads never block, and one background thread
// for long jobs (update runs), so that a stalled download never takes a thread that a
// request is waiting for.
//
// One network thread is the default because what runs on it (framing, JSON, Status)
// costs microseconds: a second thread doubled neither throughput nor fairness, it added
// lock hand-offs and cross-core wake-ups that showed as a longer latency tail.
//
// Thread contract: start() once from the owning thread; spawn() and blocking() from any
// thread. Tasks are detached coroutines; an exception escaping one is logged and dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmar {

class Runtime {
 public:
  // workers: network threads; blocking_threads: size of the blocking pool.
  explicit Runtime(unsigned workers = 1, unsigned blocking_threads = 8);
  ~Runtime();  // stops every pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start();
  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a detached task on the worker pool.
  void spawn(boost::asio::awaitable<void> task);

  // Runs fn on the blocking pool and resumes the awaiting coroutine, on its own
  // executor, with fn's result. fn must not throw.
  template <typename F>
  auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_on(blocking_pool_, std::move(fn));
  }

  // The same on the one background thread: jobs run one at a time, in the order they
  // were handed over, and never on the blocking pool.
  template <typename F>
  auto background(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_on(background_thread_, std::move(fn));
  }

 private:
  template <typename F>
  auto run_on(boost::asio::thread_pool& pool, F fn)
      -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    // Not a coroutine itself: g++ 12 mishandles closures with non-trivial members kept
    // as coroutine parameters, so fn travels in plain handlers instead.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        [&pool](auto handler, F f) {
          boost::asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
            Result result = f();
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(
                executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                  std::move(handler)(std::move(result));
                });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

  unsigned workers_;
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_pool_;
  boost::asio::thread_pool background_thread_{1};
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace quillmar
