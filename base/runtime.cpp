/*
 * Runs coroutines on network threads that share one io_context, beside two pools for blocking
 * work. Tasks spawned before start() wait in the queue until its threads run them.
 */
#include "base/runtime.h"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>

#include "base/diag.h"

namespace quillmar {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(std::max(1u, workers)),
      io_(static_cast<int>(workers_)),
      blocking_pool_(blocking_threads) {}

Runtime::~Runtime() {
  // Stopping drops queued work, but each join still waits for a job already running. The
  // io_context outlives the pools' jobs, which dispatch their results to it.
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_pool_.stop();
  blocking_pool_.join();
  background_thread_.stop();
  background_thread_.join();
}

void Runtime::start() {
  if (started_) return;
  started_ = true;
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      // Without the guard, run() would return as soon as no work was left.
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      diag::line(std::string("task failed: ") + ex.what());
    } catch (...) {
      diag::line("task failed");
    }
  });
}

}  // namespace quillmar
