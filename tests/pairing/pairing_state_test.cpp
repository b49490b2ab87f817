#include "pairing/pairing_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace quillmar::pairing {
namespace {

using namespace std::chrono_literals;
using quillmar::testing::read_file;
using quillmar::testing::StderrCapture;
using quillmar::testing::TempDir;
using quillmar::testing::write_file;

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
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_TRUE(state.locked());
  EXPECT_FALSE(state.try_pair("123456"));
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_FALSE(state.paired());
}

TEST(PairingStateTest, FourWrongCodesThenTheRightOnePairsAndNeverLocks) {
  PairingState state("123456", false);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_TRUE(state.try_pair("123456"));
  EXPECT_EQ(state.failed_attempts(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_FALSE(state.locked());
  EXPECT_FALSE(state.throttled());  // three in a row since the success
  EXPECT_TRUE(state.try_pair("123456"));
}

TEST(PairingStateTest, CodesOfAnotherLengthAreWrong) {
  for (const char* code : {" 123456", "123456 ", "12345", "", "1234567"}) {
    PairingState state("123456", false);
    EXPECT_FALSE(state.try_pair(code)) << '"' << code << '"';
    EXPECT_EQ(state.failed_attempts(), 1u);
  }
}

TEST(PairingStateTest, TwoPairingsGiveTwoDifferentTokensThatBothWork) {
  PairingState state("123456", false);
  auto a = state.try_pair("123456");
  auto b = state.try_pair("123456");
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
  for (int i = 0; i < 17; ++i) tokens.push_back(*state.try_pair("123456"));
  EXPECT_FALSE(state.has_session(tokens[0]));
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(state.has_session(tokens[i])) << i;
}

TEST(PairingStateTest, NearMissTokensFail) {
  PairingState state("123456", false);
  auto token = *state.try_pair("123456");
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
    threads.emplace_back([&, i] { tokens[i] = state.try_pair("123456").value_or(kLocked); });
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
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_FALSE(state.throttled());
  EXPECT_FALSE(state.try_pair("000000"));  // the fifth is still compared and counted
  EXPECT_EQ(state.failed_attempts(), 5u);
  EXPECT_TRUE(state.throttled());

  // Inside the back-off even the right code is refused, without counting.
  clock.now += 999ms;
  EXPECT_FALSE(state.try_pair("123456"));
  EXPECT_EQ(state.failed_attempts(), 5u);

  // After it a wrong code is counted and doubles the wait.
  clock.now += 1ms;
  EXPECT_FALSE(state.throttled());
  EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_EQ(state.failed_attempts(), 6u);
  clock.now += 1999ms;
  EXPECT_TRUE(state.throttled());
  clock.now += 1ms;
  EXPECT_FALSE(state.throttled());

  // The right code after the wait pairs and clears the run of wrong codes.
  auto token = state.try_pair("123456");
  ASSERT_TRUE(token);
  EXPECT_TRUE(state.has_session(*token));
  EXPECT_FALSE(state.try_pair("000000"));
  EXPECT_FALSE(state.throttled());
}

TEST(PairingStateTest, BackoffDoublesUpToAMinute) {
  const std::pair<std::uint32_t, std::chrono::milliseconds> table[] = {
      {0, 0ms}, {4, 0ms}, {5, 1s}, {6, 2s}, {7, 4s}, {10, 32s}, {11, 60s}, {12, 60s}, {4000000000u, 60s},
  };
  for (auto [n, wait] : table) EXPECT_EQ(backoff_after(n), wait) << n;
}

TEST(PairingStateTest, UnpairedLockoutIsNotABackoff) {
  ManualClock clock;
  PairingState state("123456", false, clock.fn());
  for (int i = 0; i < 5; ++i) state.try_pair("000000");
  clock.now += std::chrono::hours(2);
  EXPECT_FALSE(state.throttled());
  EXPECT_TRUE(state.locked());
  EXPECT_FALSE(state.try_pair("123456"));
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
  for (int i = 0; i < c.wrong_before; ++i) EXPECT_FALSE(state.try_pair("000000"));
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

class PairingFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "data" / "pairing.json";
};

TEST_F(PairingFileTest, MissingFileGivesFreshStateSilently) {
  StderrCapture err;
  auto state = PairingState::load_or_generate(path_);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(state.code().size(), 6u);
  EXPECT_FALSE(state.paired());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PairingFileTest, StoredRecordsLoad) {
  struct Case {
    const char* text;
    const char* code;
    bool paired;
  };
  const Case cases[] = {
      {R"({"paired":true,"code":"123456","extra":1})", "123456", true},
      {R"({"code":"000000","paired":false})", "000000", false},
      {" {\n\"code\" : \"654321\" ,\"paired\":true}\n", "654321", true},
  };
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    write_file(path_, c.text);
    auto state = PairingState::load_or_generate(path_);
    EXPECT_EQ(state.code(), c.code) << c.text;
    EXPECT_EQ(state.paired(), c.paired) << c.text;
    EXPECT_EQ(state.failed_attempts(), 0u);
  }
  write_file(path_, R"({"code":"000000","paired":false})");
  auto state = PairingState::load_or_generate(path_);
  EXPECT_FALSE(state.try_pair("123456"));
  EXPECT_TRUE(state.try_pair("000000"));
}

TEST_F(PairingFileTest, CorruptFilesAreLoggedAndLeftAlone) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"code":"123456"})", "missing field `paired` at line 1 column 17"},
      {R"({"code":123456,"paired":false})",
       "invalid type: integer `123456`, expected a string at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // A code that is not six ASCII digits: an empty one would pair with an empty code.
      {R"({"code":"","paired":true})", "invalid value: string \"\", expected six ASCII digits"},
      {R"({"code":"abc","paired":false})",
       "invalid value: string \"abc\", expected six ASCII digits"},
      {R"({"code":"12345","paired":true})",
       "invalid value: string \"12345\", expected six ASCII digits"},
      {R"({"code":"1234567","paired":true})",
       "invalid value: string \"1234567\", expected six ASCII digits"},
      {R"({"code":" 12345","paired":true})",
       "invalid value: string \" 12345\", expected six ASCII digits"},
      {"{\"code\":\"\\u0661\\u0662\\u0663\\u0664\\u0665\\u0666\",\"paired\":true}",
       "invalid value: string \"\u0661\u0662\u0663\u0664\u0665\u0666\", expected six ASCII "
       "digits"},
      {"{\"code\":\"12\\n456\",\"paired\":true}",
       "invalid value: string \"12\\n456\", expected six ASCII digits"},
  };
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    write_file(path_, c.text);
    StderrCapture err;
    auto state = PairingState::load_or_generate(path_);
    EXPECT_EQ(err.text(), "quillmar-agent: pairing file at \"" + path_.string() +
                              "\" is corrupt (" + c.reason + "), minting a new code\n");
    EXPECT_EQ(state.code().size(), 6u);
    EXPECT_FALSE(state.paired());
    EXPECT_EQ(read_file(path_), c.text);
  }
}

TEST_F(PairingFileTest, InvalidUtf8OrUnreadableGivesFreshStateSilently) {
  std::filesystem::create_directories(path_);  // a folder where the file should be
  StderrCapture err1;
  EXPECT_FALSE(PairingState::load_or_generate(path_).paired());
  EXPECT_EQ(err1.text(), "");
  std::filesystem::remove(path_);
  write_file(path_, "{\"code\":\"12\xff\",\"paired\":true}");
  StderrCapture err2;
  EXPECT_FALSE(PairingState::load_or_generate(path_).paired());
  EXPECT_EQ(err2.text(), "");
}

// What a run killed inside persist() leaves: pairing.json.XXXXXX as mkostemp names it. A
// start removes those, ours only, and nothing that merely looks similar.
TEST_F(PairingFileTest, StartRemovesLeftoverTemporaryFilesOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = path_.parent_path();
  fs::create_directories(dir);
  write_file(path_, R"({"code":"123456","paired":true})");
  const std::set<std::string> removed = {"pairing.json.Ab3dE9", "pairing.json.000000"};
  for (const auto& name : removed) write_file(dir / name, R"({"code":"12)");
  std::set<std::string> kept = {"pairing.json",        "pairing.json.Ab3dE",  "pairing.json.Ab3dE9x",
                                "pairing.json.Ab-dE9", "pairing.jsonAb3dE9x", "other.json.Ab3dE9",
                                "update-log.txt"};
  for (const auto& name : kept) {
    if (name != "pairing.json") write_file(dir / name, "x");
  }
  fs::create_directory(dir / "pairing.json.Dir123");
  write_file(dir_ / "target", "precious");
  fs::create_symlink(dir_ / "target", dir / "pairing.json.Lnk123");
  kept.insert({"pairing.json.Dir123", "pairing.json.Lnk123"});
  if (::geteuid() == 0) {
    write_file(dir / "pairing.json.Oth123", "x");
    ASSERT_EQ(::chown((dir / "pairing.json.Oth123").c_str(), 65534, 65534), 0);
    kept.insert("pairing.json.Oth123");
  }

  StderrCapture err;
  auto state = PairingState::load_or_generate(path_);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(state.code(), "123456");
  EXPECT_TRUE(state.paired());
  EXPECT_EQ(quillmar::testing::names_in(dir), kept);
  EXPECT_EQ(read_file(dir_ / "target"), "precious");
}

TEST_F(PairingFileTest, PersistCreatesPrivateFolderAndCompactPrivateFile) {
  PairingState state("123456", false);
  ASSERT_TRUE(state.try_pair("123456"));
  state.persist(path_);
  EXPECT_EQ(read_file(path_), R"({"code":"123456","paired":true})");
  EXPECT_EQ(read_file(path_).size(), 31u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()), {}), 1);

  auto reloaded = PairingState::load_or_generate(path_);
  EXPECT_EQ(reloaded.code(), "123456");
  EXPECT_TRUE(reloaded.paired());
}

TEST_F(PairingFileTest, PersistReplacesAnOldFileWhole) {
  std::filesystem::create_directories(path_.parent_path());
  write_file(path_, std::string(500, ' ') + R"({"code":"123456","paired":false})");
  PairingState state("123456", true);
  state.persist(path_);
  EXPECT_EQ(read_file(path_), R"({"code":"123456","paired":true})");
}

// Something in the way of persist(); the one line it logs.
struct PersistObstacle {
  std::string name;
  std::function<void(const std::filesystem::path& dir, const std::filesystem::path& path)> place;
  std::function<std::string(const std::filesystem::path& path)> line;
  bool root_writes_past_it = false;  // root ignores permission bits
};

void PrintTo(const PersistObstacle& c, std::ostream* os) { *os << c.name; }

class PersistObstacleTest : public PairingFileTest,
                            public ::testing::WithParamInterface<PersistObstacle> {};

TEST_P(PersistObstacleTest, IsLogged) {
  if (GetParam().root_writes_past_it && ::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  GetParam().place(dir_.path(), path_);
  StderrCapture err;
  PairingState("123456", true).persist(path_);
  EXPECT_EQ(err.text(), GetParam().line(path_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PersistObstacleTest,
    ::testing::Values(
        PersistObstacle{"FileThatCannotBeReplaced",
                        [](const auto&, const auto& path) {
                          // A folder where the file goes.
                          std::filesystem::create_directories(path / "occupied");
                        },
                        [](const auto& path) {
                          return "quillmar-agent: could not persist pairing state to \"" +
                                 path.string() + "\": Is a directory (os error 21)\n";
                        }},
        PersistObstacle{"UnwritableFolder",
                        [](const auto&, const auto& path) {
                          std::filesystem::create_directories(path.parent_path());
                          std::filesystem::permissions(path.parent_path(),
                                                       std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
                        },
                        [](const auto& path) {
                          return "quillmar-agent: could not persist pairing state to \"" +
                                 path.string() + "\": Permission denied (os error 13)\n";
                        },
                        true},
        PersistObstacle{
            "FolderThatCannotBeCreated",
            [](const auto& dir, const auto&) { write_file(dir / "data", "a file in the way"); },
            [](const auto& path) {
              return "quillmar-agent: could not create pairing dir \"" +
                     path.parent_path().string() + "\": File exists (os error 17)\n";
            }}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace quillmar::pairing
