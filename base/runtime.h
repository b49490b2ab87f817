// The shared asynchronous runtime: an io_context run by a pool of worker threads, plus
// a small separate pool for blocking calls (CUPS, lp, HTTPS downloads), so that network
// threads never block.
//
// Thread contract: start() once from the owning thread; spawn() and blocking() from any
// thread. Tasks are detached coroutines; an exception escaping one is logged and dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmar {

class Runtime {
 public:
  // workers: network threads (at least two); blocking_threads: size of the blocking pool.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start();
  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a detached task on the worker pool.
  void spawn(boost::asio::awaitable<void> task);

  // Runs fn on the blocking pool and resumes the awaiting coroutine with its result.
  template <typename F>
  auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    co_return co_await boost::asio::co_spawn(
        blocking_pool_,
        [f = std::move(fn)]() mutable -> boost::asio::awaitable<std::invoke_result_t<F&>> {
          co_return f();
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_pool_;
  unsigned workers_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace quillmar
