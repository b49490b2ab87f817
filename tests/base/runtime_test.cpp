/*
 * Checks that work given to Runtime::blocking runs on another thread and that its result comes
 * back to the awaiting coroutine.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <future>

namespace quillmar {
namespace {

// Coroutine parameters live in the frame; a lambda's captures would not.
boost::asio::awaitable<void> ask_blocking(Runtime* rt, std::promise<std::pair<int, bool>>* done) {
  auto caller = std::this_thread::get_id();
  auto [value, other_thread] = co_await rt->blocking([caller] {
    return std::pair{42, std::this_thread::get_id() != caller};
  });
  done->set_value({value, other_thread});
}

TEST(Runtime, BlockingWorkResumesTheAwaitingTask) {
  Runtime rt(2, 2);
  rt.start();
  std::promise<std::pair<int, bool>> done;
  rt.spawn(ask_blocking(&rt, &done));
  // Waits until the coroutine has set the promise; leaving earlier would destroy done while the
  // coroutine still points to it.
  auto [value, other_thread] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(other_thread);
}

}  // namespace
}  // namespace quillmar
