#include "server/message_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string>
#include <vector>

namespace quillmar::server {
namespace {

constexpr std::size_t kKiB = 1024;
// 1000 KiB of budget, messages of at most 400 KiB.
constexpr std::size_t kCapacity = 1000 * kKiB;
constexpr std::size_t kLargest = 400 * kKiB;

struct Step {
  char message;               // which message claims or gives back
  std::size_t kib;            // its size with the next frame; 0: the message gives its bytes back
  bool last = true;           // the frame is its message's last
  bool fits = true;           // expected of try_claim
  std::size_t bound_kib = 0;  // else: a block of a frame, claimed up to kib of this bound
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::size_t held_kib;  // after the last step
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MessageBudgetPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(MessageBudgetPolicy, ClaimsFitAsTheRuleSays) {
  MessageBudget budget(kCapacity, kLargest);
  std::map<char, MessageBudget::Claim> claims;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    auto [it, added] = claims.try_emplace(s.message, budget);
    if (s.kib == 0) {
      it->second.reset();
      continue;
    }
    // A last frame's message may reach its size; another's, the largest message.
    const std::size_t bound = s.bound_kib != 0 ? s.bound_kib * kKiB
                              : s.last         ? s.kib * kKiB
                                               : kLargest;
    const bool fits = budget.try_claim(it->second, s.kib * kKiB, bound);
    EXPECT_EQ(fits, s.fits) << "step " << i << ": " << s.message << " at " << s.kib << " KiB";
  }
  EXPECT_EQ(budget.held(), GetParam().held_kib * kKiB);
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Rule, MessageBudgetPolicy,
    ::testing::Values(
        Case{"WholeMessagesFillTheBudget",
             {{'a', 400}, {'b', 400}, {'c', 300, true, false}, {'c', 200}},
             1000},
        Case{"GivingBackMakesRoom",
             {{'a', 400}, {'b', 400}, {'c', 300, true, false}, {'a', 0}, {'c', 300}},
             700},
        Case{"SmallMessagesAreNotCounted",
             {{'a', 400}, {'b', 400}, {'c', 200}, {'d', 4}, {'e', 5, true, false}},
             1000},
        Case{"AMessageCountsWhollyOnceItIsLarge",
             {{'a', 4, false}, {'a', 300, false}, {'a', 350}},
             350},
        Case{"TheLargestMessageFitsAloneEvenUnfinished", {{'a', 400, false}, {'a', 400}}, 400},
        Case{"AnUnfinishedMessageKeepsRoomToGrow",
             {{'a', 100, false},
              {'b', 100, false},
              {'c', 400},
              {'d', 100, false},
              {'e', 100, false, false},
              {'e', 100}},
             800},
        // Three unfinished messages that would each wait for the others' bytes, were a
        // fourth let in: it waits before it holds anything, and the others finish.
        Case{"MessagesNeverWaitForEachOtherForGood",
             {{'a', 300, false},
              {'b', 300, false},
              {'c', 300, false},
              {'d', 100, false, false},
              {'a', 400},
              {'b', 400, true, false},
              {'a', 0},
              {'b', 400},
              {'c', 350, false},
              {'c', 400}},
             800},
        // Four frames of 400 KiB announced, a block of each in: they hold their blocks,
        // not their sizes, and a whole message of 300 KiB still fits beside them.
        Case{"FramesCountAsTheirBlocksCome",
             {{'a', 100, true, true, 400},
              {'b', 100, true, true, 400},
              {'c', 100, true, true, 400},
              {'d', 100, true, true, 400},
              {'e', 300}},
             700},
        // Blocks of a frame fit while the other messages' bytes leave room for the frame's
        // end; the one that claimed last can always go on.
        Case{"TheLastClaimantAlwaysGoesOn",
             {{'a', 300, true, true, 400},
              {'b', 300, true, true, 400},
              {'c', 350, true, true, 400},
              {'a', 350, true, false, 400},
              {'b', 350, true, false, 400},
              {'c', 400, true, true, 400},
              {'c', 0},
              {'a', 400, true, true, 400}},
             700}),
    name_of);

// A claim that does not fit waits without holding a thread, and resumes when enough
// bytes come back; waiters that still do not fit keep waiting.
TEST(MessageBudget, WaitingClaimsResumeInOrderWhenBytesComeBack) {
  boost::asio::io_context io;
  MessageBudget budget(kCapacity, kLargest);
  MessageBudget::Claim first(budget);
  ASSERT_TRUE(budget.try_claim(first, 400 * kKiB, 400 * kKiB));
  MessageBudget::Claim second(budget);
  ASSERT_TRUE(budget.try_claim(second, 400 * kKiB, 400 * kKiB));

  std::vector<std::string> resumed;
  MessageBudget::Claim third(budget);
  MessageBudget::Claim fourth(budget);
  auto waiter = [&](MessageBudget::Claim& claim, std::size_t kib,
                    std::string name) -> boost::asio::awaitable<void> {
    if (!budget.try_claim(claim, kib * kKiB, kib * kKiB)) {
      co_await budget.wait(claim, kib * kKiB, kib * kKiB);
    }
    resumed.push_back(name);
  };
  boost::asio::co_spawn(io, waiter(third, 300, "third"), boost::asio::detached);
  boost::asio::co_spawn(io, waiter(fourth, 400, "fourth"), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(budget.waiting(), 2u);

  first.reset();  // 600 KiB held: room for the third, not for the fourth
  io.poll();
  EXPECT_EQ(resumed, std::vector<std::string>{"third"});
  EXPECT_EQ(budget.held(), 700 * kKiB);

  second.reset();
  io.poll();
  EXPECT_EQ(resumed, (std::vector<std::string>{"third", "fourth"}));
  EXPECT_EQ(budget.held(), 700 * kKiB);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A message that holds nothing yet waits behind every waiting claim, even where it would
// fit, so a large message is not overtaken for ever; a message that holds bytes goes on.
TEST(MessageBudget, NewMessagesQueueBehindAWaitingOne) {
  boost::asio::io_context io;
  MessageBudget budget(kCapacity, kLargest);
  MessageBudget::Claim first(budget);
  ASSERT_TRUE(budget.try_claim(first, 400 * kKiB, 400 * kKiB));
  MessageBudget::Claim going(budget);
  ASSERT_TRUE(budget.try_claim(going, 250 * kKiB, 350 * kKiB));

  std::vector<std::string> resumed;
  auto waiter = [&](MessageBudget::Claim& claim, std::size_t kib,
                    std::string name) -> boost::asio::awaitable<void> {
    if (!budget.try_claim(claim, kib * kKiB, kib * kKiB)) {
      co_await budget.wait(claim, kib * kKiB, kib * kKiB);
    }
    resumed.push_back(name);
  };
  MessageBudget::Claim large(budget);
  MessageBudget::Claim small(budget);
  boost::asio::co_spawn(io, waiter(large, 400, "large"), boost::asio::detached);
  io.poll();
  EXPECT_EQ(budget.waiting(), 1u);
  boost::asio::co_spawn(io, waiter(small, 100, "small"), boost::asio::detached);
  io.poll();
  EXPECT_EQ(budget.waiting(), 2u);  // 650 KiB held: it would fit, but waits its turn
  EXPECT_TRUE(budget.try_claim(going, 350 * kKiB, 350 * kKiB));

  going.reset();  // 400 KiB held: room for both, the large one first
  io.poll();
  EXPECT_EQ(resumed, (std::vector<std::string>{"large", "small"}));
  EXPECT_EQ(budget.held(), 900 * kKiB);
}

// A waiting claim whose wait is cancelled leaves the queue and counts nothing; the one it
// held back goes on.
TEST(MessageBudget, ACancelledWaitLeavesTheQueue) {
  boost::asio::io_context io;
  MessageBudget budget(kCapacity, kLargest);
  MessageBudget::Claim first(budget);
  ASSERT_TRUE(budget.try_claim(first, 400 * kKiB, 400 * kKiB));
  MessageBudget::Claim second(budget);
  ASSERT_TRUE(budget.try_claim(second, 400 * kKiB, 400 * kKiB));

  std::map<std::string, bool> outcome;
  MessageBudget::Claim large(budget);
  MessageBudget::Claim small(budget);
  boost::asio::steady_timer leave(io, boost::asio::steady_timer::time_point::max());
  auto leaving = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (budget.wait(large, 400 * kKiB, 400 * kKiB) ||
                       leave.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    outcome["large"] = r.index() == 0;
  };
  auto staying = [&]() -> boost::asio::awaitable<void> {
    outcome["small"] = co_await budget.wait(small, 150 * kKiB, 150 * kKiB);
  };
  boost::asio::co_spawn(io, leaving(), boost::asio::detached);
  boost::asio::co_spawn(io, staying(), boost::asio::detached);
  io.poll();
  EXPECT_EQ(budget.waiting(), 2u);

  leave.cancel();
  io.poll();
  EXPECT_EQ(outcome, (std::map<std::string, bool>{{"large", false}, {"small", true}}));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(large.bytes(), 0u);
  EXPECT_EQ(budget.held(), 950 * kKiB);
}

}  // namespace
}  // namespace quillmar::server
