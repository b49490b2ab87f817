/*
 * Exercises the update log through its public calls, mostly by logging into a temporary folder and
 * comparing the resulting update-log.txt with the exact expected text. A fixed clock makes the
 * "[seconds] message" stamps predictable. The size limit is tested twice: once through a real
 * file, and once through a table that calls append_log_line on strings alone. Other tests cover
 * failures, where the logging call must return quietly and leave existing data as it was, and
 * threads that write at the same time.
 */
#include "updates/update_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "pairing/pairing_file.h"
#include "support/temp_dir.h"

namespace quillmar::updates {
namespace {

using namespace std::chrono_literals;
using quillmar::test_support::read_file;
using quillmar::test_support::TempDir;
using quillmar::test_support::write_file;

// The returned closure holds its own copy of the seconds, so it stays valid after this function
// returns. For example, fixed_clock(5) makes a line start with "[5] ".
Clock fixed_clock(std::int64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

// The final line feed adds no empty entry: "a\nb\n" gives two lines, so the size of the result is
// the number of log lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both "data" and the folder below it are missing at first, so the logging call has to create more
// than one level.
TEST(UpdateLogTest, MissingDirectoryIsCreatedAndHoldsExactlyOneLine) {
  TempDir tmp;
  const auto dir = tmp / "data" / "app.quillmar.agent";
  log_update_event(dir, "update-check-succeeded: already up to date", fixed_clock(1700000000));
  EXPECT_EQ(read_file(dir / "update-log.txt"),
            "[1700000000] update-check-succeeded: already up to date\n");
}

// The mask drops the file type bits and keeps the permission bits. A path that cannot be examined
// gives 0, which matches neither 0700 nor 0600, so a missing file fails the comparisons below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The data folder is 0700 and its files 0600 whichever is written first, even under a
// umask that takes nothing away.
TEST(UpdateLogTest, DataFolderIsPrivateWhicheverFileComesFirst) {
  const mode_t saved = ::umask(0);
  for (bool log_first : {true, false}) {
    SCOPED_TRACE(log_first ? "log first" : "pairing file first");
    TempDir tmp;
    const auto dir = tmp / "data" / "app.quillmar.agent";
    const pairing::PairingState pairing("123456", true);
    if (log_first) log_update_event(dir, "first", fixed_clock(1));
    pairing::PairingFile(dir / "pairing.json").save(pairing);
    log_update_event(dir, "second", fixed_clock(2));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "update-log.txt"), 0600u);
    EXPECT_EQ(mode_of(dir / "pairing.json"), 0600u);
  }
  ::umask(saved);
}

// Tightening the mode must not cost the log its content: the old line stays first and the new one
// follows.
TEST(UpdateLogTest, OlderLogReadableByOthersBecomesPrivate) {
  TempDir tmp;
  write_file(tmp / "update-log.txt", "[1] old\n");
  ::chmod((tmp / "update-log.txt").c_str(), 0644);
  log_update_event(tmp.path(), "new", fixed_clock(2));
  EXPECT_EQ(read_file(tmp / "update-log.txt"), "[1] old\n[2] new\n");
  EXPECT_EQ(mode_of(tmp / "update-log.txt"), 0600u);
}

TEST(UpdateLogTest, AppendsToTheExistingLog) {
  TempDir tmp;
  log_update_event(tmp.path(), "first", fixed_clock(5));
  log_update_event(tmp.path(), "second", fixed_clock(6));
  EXPECT_EQ(read_file(tmp / "update-log.txt"), "[5] first\n[6] second\n");
}

// A time before the epoch is negative, and the stamp is clamped to 0. The second call is only a
// millisecond early, which covers a fraction of a second as well as a whole day.
TEST(UpdateLogTest, ClockBefore1970GivesZero) {
  TempDir tmp;
  log_update_event(tmp.path(), "early",
                   [] { return std::chrono::system_clock::time_point() - 86400s; });
  log_update_event(tmp.path(), "just before",
                   [] { return std::chrono::system_clock::time_point() - 1ms; });
  EXPECT_EQ(read_file(tmp / "update-log.txt"), "[0] early\n[0] just before\n");
}

TEST(UpdateLogTest, SystemClockIsUsedWithoutAClock) {
  TempDir tmp;
  // The stamp cannot be known in advance, so it is bracketed by two readings of the same clock.
  // Both ends are inclusive, because all three readings usually fall in the same second.
  const auto before = unix_seconds(std::chrono::system_clock::now());
  log_update_event(tmp.path(), "now");
  const auto after = unix_seconds(std::chrono::system_clock::now());
  const std::string text = read_file(tmp / "update-log.txt");
  ASSERT_TRUE(text.starts_with("[")) << text;
  // The number starts after the bracket, and stoull stops by itself at the closing one.
  const auto seconds = std::stoull(text.substr(1));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_TRUE(text.ends_with("] now\n")) << text;
}

// The bytes ff and fe never occur in UTF-8. One bad line discards the whole old text, including
// the readable line before it.
TEST(UpdateLogTest, NonUtf8LogIsReplacedByTheNewLine) {
  TempDir tmp;
  write_file(tmp / "update-log.txt", "[1] old line\n\xff\xfe broken\n");
  log_update_event(tmp.path(), "fresh", fixed_clock(7));
  EXPECT_EQ(read_file(tmp / "update-log.txt"), "[7] fresh\n");
}

TEST(UpdateLogTest, UnreadableLogIsIgnored) {
  TempDir tmp;
  // A folder where the file should be: it can be neither read nor written.
  std::filesystem::create_directories(tmp / "update-log.txt" / "inside");
  log_update_event(tmp.path(), "ignored", fixed_clock(8));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "update-log.txt"));
}

// A file size limit stands in for a disk that fills while the log is written.
TEST(UpdateLogTest, AWriteThatFailsHalfwayKeepsTheEarlierLinesAndNoCopy) {
  TempDir tmp;
  std::string earlier;
  for (int i = 1; i <= 10; ++i) earlier += "[" + std::to_string(i) + "] update-checked: none\n";
  write_file(tmp / "update-log.txt", earlier);
  // The size limit is set in a child process because it would otherwise apply to the rest of the
  // test program. The old log is 251 bytes (nine lines of 25 and one of 26), so writing it out
  // again with a new line stops at 100. Ignoring SIGXFSZ turns the overrun into a failed write
  // instead of a killed process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    log_update_event(tmp.path(), "lost", fixed_clock(11));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit shows that the failed write neither killed the child by a signal nor aborted it
  // through an uncaught exception.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_file(tmp / "update-log.txt"), earlier);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    names.push_back(entry.path().filename());
  }
  // The log must be the only entry in the folder, so a partly written copy under another name
  // would fail here.
  EXPECT_EQ(names, std::vector<std::string>{"update-log.txt"});
}

// The leftover has the log's name plus a suffix and ends in the middle of a line. Its extra text
// must not be merged into the log.
TEST(UpdateLogTest, CopiesThatAKillLeftAreRemovedAndTheLogKept) {
  TempDir tmp;
  write_file(tmp / "update-log.txt", "[1] kept\n");
  write_file(tmp / "update-log.txt.k1LL3d", "[1] kept\n[2] cut sh");
  remove_update_log_leftovers(tmp.path());
  EXPECT_FALSE(std::filesystem::exists(tmp / "update-log.txt.k1LL3d"));
  EXPECT_EQ(read_file(tmp / "update-log.txt"), "[1] kept\n");
}

// The parent of the requested folder is a regular file, so the folder cannot be created. The call
// must still return normally.
TEST(UpdateLogTest, UnwritableDirectoryIsIgnored) {
  TempDir tmp;
  write_file(tmp / "file", "not a folder");
  log_update_event(tmp / "file" / "sub", "ignored", fixed_clock(9));
  EXPECT_EQ(read_file(tmp / "file"), "not a folder");
}

TEST(UpdateLogTest, LogOf65500BytesPlusA60ByteLineIsCutAtALineStart) {
  TempDir tmp;
  // 655 lines of 100 bytes each: "[1] " + 95 bytes + "\n".
  std::string old;
  for (int i = 0; i < 655; ++i) {
    std::string body = "line " + std::to_string(i) + " ";
    body.resize(95, 'x');
    old += "[1] " + body + "\n";
  }
  ASSERT_EQ(old.size(), 65500u);
  write_file(tmp / "update-log.txt", old);
  std::string message(60 - 5, 'n');  // "[2] " + message + "\n" is 60 bytes
  // The total would be 65560 bytes, 24 over the limit of 65536. A cut at byte 24 lands inside the
  // first line and moves on to byte 100, leaving 65460 bytes.
  log_update_event(tmp.path(), message, fixed_clock(2));

  const std::string text = read_file(tmp / "update-log.txt");
  EXPECT_LT(text.size(), 65536u);
  // The cut drops the whole first line and nothing else.
  EXPECT_EQ(text, old.substr(100) + "[2] " + message + "\n");
  EXPECT_TRUE(text.ends_with("[2] " + message + "\n"));
}

// One row gives the log before, the message to add and the whole log after. The name becomes part
// of the test's name, so it must be unique and hold only letters, digits or underscores.
struct CutCase {
  std::string name;
  std::string log;
  std::string message;
  std::string expected;
};

std::string repeat_line(const std::string& line, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line;
  return out;
}

class AppendLogLineTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(AppendLogLineTest, KeepsTheNewestBytesFromALineStart) {
  const CutCase& c = GetParam();
  const std::string result = append_log_line(c.log, 3, c.message);
  EXPECT_EQ(result, c.expected);
  EXPECT_LE(result.size(), kUpdateLogLimit);
  // A cut in the middle of a character would leave stray continuation bytes at the front, which
  // this rejects.
  EXPECT_TRUE(utf8::is_valid(result));
}

// 64 lines of 1024 bytes fill the limit exactly.
const std::string k1K = std::string(1023, 'a') + "\n";
// Lines of multi-byte characters: "é" is two bytes, "€" three.
const std::string kAccents = [] {
  std::string s;
  for (int i = 0; i < 511; ++i) s += "\xc3\xa9";
  return s + "\n";  // 1023 bytes
}();
const std::string kEuros = [] {
  std::string s;
  for (int i = 0; i < 340; ++i) s += "\xe2\x82\xac";
  return s + "\n";  // 1021 bytes
}();

// The sums behind the rows: 64512 + 1018 + 6 is exactly 65536, so nothing goes. Sixty-four full
// lines plus the 5 bytes of an empty message are 5 over, which costs the first line. The accents
// come to 66501, 965 over, an odd offset and so inside a two-byte character. The euros come to
// 67392, 1856 over, which is byte 835 of the second line and inside a character, so two lines go.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendLogLineTest,
    ::testing::Values(CutCase{"EmptyLog", "", "m", "[3] m\n"},
                      CutCase{"UnderTheLimit", "[1] a\n", "b", "[1] a\n[3] b\n"},
                      CutCase{"ExactlyAtTheLimitIsKept",
                              repeat_line(k1K, 63) + std::string(1017, 'b') + "\n", "c",
                              repeat_line(k1K, 63) + std::string(1017, 'b') + "\n[3] c\n"},
                      CutCase{"OneByteOverDropsTheFirstLine", repeat_line(k1K, 64), "",
                              repeat_line(k1K, 63) + "[3] \n"},
                      CutCase{"CutInsideAMultiByteCharacterMovesToTheNextLine",
                              repeat_line(kAccents, 65), "x",
                              repeat_line(kAccents, 64) + "[3] x\n"},
                      CutCase{"ThreeByteCharactersAtTheCut", repeat_line(kEuros, 66), "y",
                              repeat_line(kEuros, 64) + "[3] y\n"},
                      // A single line longer than the limit leaves nothing: the first line feed
                      // after the cut point is its own.
                      CutCase{"LineLongerThanTheLimit", "[1] a\n", std::string(70000, 'z'), ""}),
    [](const auto& row) { return row.param.name; });

// Each of the 320 messages is different, so the count shows that no line was lost and the set
// shows that none was written twice. The total stays far below the size limit, so no line is cut
// for space.
TEST(UpdateLogTest, OverlappingWritersLoseNoLine) {
  TempDir tmp;
  constexpr int kThreads = 8, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log_update_event(tmp.path(), "run " + std::to_string(t) + " line " + std::to_string(i),
                         fixed_clock(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(tmp / "update-log.txt"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

}  // namespace
}  // namespace quillmar::updates
