#include "pairing/pairing_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "support/pairing.h"

namespace quillmar::pairing {
namespace {

using namespace std::chrono_literals;
using quillmar::test_support::try_pair;

constexpr char kLocked[] = "";

bool is_token(const std::string& t) {
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(PairingStateTest, FreshStateHasSixDigitCode) {
  auto state = PairingState::generate();
  ASSERT_EQ(state.code().size(), 6u);
  EXPECT_TRUE(std::all_of(state.code().begin(), state.code().end(), ::isdigit));
  EXPECT_FALSE(state.paired());
  EXPECT_EQ(state.failed_attempts(), 0u);
  EXPECT_EQ(format_code(42), "000042");
  EXPECT_EQ(format_code(999999), "999999");
}

TEST(PairingStateTest, SixthAttemptIsRefusedEvenWithTheRightCode) {
  PairingState state("123456", false);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_TRUE(state.locked());
  EXPECT_FALSE(try_pair(state, "123456"));
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_FALSE(state.paired());
}

TEST(PairingStateTest, FourWrongCodesThenTheRightOnePairsAndNeverLocks) {
  PairingState state("123456", false);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_TRUE(try_pair(state, "123456"));
  EXPECT_EQ(state.failed_attempts(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_FALSE(state.locked());
  EXPECT_FALSE(state.throttled());  // three in a row since the success
  EXPECT_TRUE(try_pair(state, "123456"));
}

TEST(PairingStateTest, CodesOfAnotherLengthAreWrong) {
  for (const char* code : {" 123456", "123456 ", "12345", "", "1234567"}) {
    PairingState state("123456", false);
    EXPECT_FALSE(try_pair(state, code)) << '"' << code << '"';
    EXPECT_EQ(state.failed_attempts(), 1u);
  }
}

TEST(PairingStateTest, TwoPairingsGiveTwoDifferentTokensThatBothWork) {
  PairingState state("123456", false);
  auto a = try_pair(state, "123456");
  auto b = try_pair(state, "123456");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_token(*a));
  EXPECT_TRUE(is_token(*b));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(state.has_session(*a));
  EXPECT_TRUE(state.has_session(*b));
  EXPECT_TRUE(state.paired());
}

TEST(PairingStateTest, SeventeenthPairingPushesOutTheFirstToken) {
  PairingState state("123456", false);
  std::vector<std::string> tokens;
  for (int i = 0; i < 17; ++i) tokens.push_back(*try_pair(state, "123456"));
  EXPECT_FALSE(state.has_session(tokens[0]));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(state.has_session(tokens[i])) << i;
}

TEST(PairingStateTest, NearMissTokensFail) {
  PairingState state("123456", false);
  auto token = *try_pair(state, "123456");
  std::string upper = token;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string changed = token;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(state.has_session(""));
  if (upper != token) {
    EXPECT_FALSE(state.has_session(upper));
  }
  EXPECT_FALSE(state.has_session(changed));
  EXPECT_FALSE(state.has_session(token.substr(1)));
  EXPECT_FALSE(PairingState("123456", true).has_session(token));  // a restart forgets tokens
}

TEST(PairingStateTest, ParallelPairingsAllGetDistinctTokens) {
  PairingState state("123456", false);
  std::vector<std::string> tokens(kMaxSessions);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    threads.emplace_back([&, i] { tokens[i] = try_pair(state, "123456").value_or(kLocked); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), kMaxSessions);
  for (const auto& t : tokens) EXPECT_TRUE(state.has_session(t));
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(PairingStateTest, PairedAgentBacksOffAfterFiveWrongCodesInARow) {
  ManualClock clock;
  PairingState state("123456", true, clock.fn());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_FALSE(state.throttled());
  EXPECT_FALSE(try_pair(state, "000000"));  // the fifth is still compared and counted
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_TRUE(state.throttled());

  // Inside the back-off even the right code is refused, without counting.
  clock.now += 999ms;
  EXPECT_FALSE(try_pair(state, "123456"));
  EXPECT_EQ(state.failed_attempts(), 5u);

  // After it a wrong code is counted and doubles the wait.
  clock.now += 1ms;
  EXPECT_FALSE(state.throttled());
  EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_EQ(state.failed_attempts(), 6u);
  clock.now += 1999ms;
  EXPECT_TRUE(state.throttled());
  clock.now += 1ms;
  EXPECT_FALSE(state.throttled());

  // The right code after the wait pairs and clears the run of wrong codes.
  auto token = try_pair(state, "123456");
  ASSERT_TRUE(token);
  EXPECT_TRUE(state.has_session(*token));
  EXPECT_FALSE(try_pair(state, "000000"));
  EXPECT_FALSE(state.throttled());
}

TEST(PairingStateTest, BackoffDoublesUpToAMinute) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> table[] = {
      {0, 0ms},  {4, 0ms},           {5, 1s}, {6, 2s}, {7, 4s}, {10, 32s}, {11, 60s},
      {12, 60s}, {4000000000u, 60s},
  };
  for (auto [n, wait] : table) EXPECT_EQ(backoff_after(n), wait) << n;
}

TEST(PairingStateTest, UnpairedLockoutIsNotABackoff) {
  ManualClock clock;
  PairingState state("123456", false, clock.fn());
  for (int i = 0; i < 5; ++i) try_pair(state, "000000");
  clock.now += std::chrono::hours(2);
  EXPECT_FALSE(state.throttled());
  EXPECT_TRUE(state.locked());
  EXPECT_FALSE(try_pair(state, "123456"));
}

// Many connections sending codes at the same moment, in each state: how many of them
// were compared (counted as wrong), and what the others were told.
struct RaceCase {
  std::string name;
  bool paired;
  int wrong_before;                // wrong codes given one by one first
  std::chrono::milliseconds wait;  // then the clock moves on by this much
  std::uint32_t compared;          // wrong codes compared and counted during the race
  Refusal others;                  // the refusal of every racer that was not compared
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class PairingRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(PairingRaceTest, ManyRacersCompareNoMoreThanTheStateAllows) {
  constexpr int kRacers = 64;
  const RaceCase& c = GetParam();
  ManualClock clock;
  PairingState state("123456", c.paired, clock.fn());
  for (int i = 0; i < c.wrong_before; ++i) EXPECT_FALSE(try_pair(state, "000000"));
  const std::uint32_t before = state.failed_attempts();
  clock.now += c.wait;

  std::latch start(kRacers);
  std::vector<std::expected<std::string, Refusal>> results(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = state.pair("000000");
    });
  }
  for (auto& t : racers) t.join();

  EXPECT_EQ(state.failed_attempts() - before, c.compared);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::unexpected(Refusal::kWrongCode)),
            c.compared);
  EXPECT_EQ(std::count(results.begin(), results.end(), std::unexpected(c.others)),
            kRacers - static_cast<int>(c.compared));
  // Even the right code is refused afterwards, in every state raced here.
  EXPECT_EQ(state.pair("123456"), std::unexpected(c.others));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairingRaceTest,
    ::testing::Values(
        // Unpaired: five wrong codes are compared in all, however many arrive at once.
        RaceCase{"UnpairedLocksAfterFive", false, 0, 0ms, 5, Refusal::kLockedOut},
        RaceCase{"UnpairedWithOneLeft", false, 4, 0ms, 1, Refusal::kLockedOut},
        RaceCase{"LockedOutComparesNone", false, 5, std::chrono::hours(2), 0, Refusal::kLockedOut},
        // Paired: inside the back-off none, once it has run out one, then the next
        // back-off begins.
        RaceCase{"ThrottledComparesNone", true, 5, 999ms, 0, Refusal::kThrottled},
        RaceCase{"ThrottledComparesOnePerWindow", true, 5, 1000ms, 1, Refusal::kThrottled},
        RaceCase{"PairedBacksOffAfterTheFifth", true, 0, 0ms, 5, Refusal::kThrottled}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace quillmar::pairing
