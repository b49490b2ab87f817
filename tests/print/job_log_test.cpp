#include "print/job_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quillmar::print {
namespace {

TEST(JobLog, FindsTheJobLastPrintedUnderAnId) {
  JobLog log;
  EXPECT_FALSE(log.find("a"));
  log.remember("a", {"label", 1});
  log.remember("", {"label", 2});  // an empty id is an id like any other
  log.remember("a", {"office", 3});
  EXPECT_EQ(log.find("a"), (JobRef{"office", 3}));
  EXPECT_EQ(log.find(""), (JobRef{"label", 2}));
  EXPECT_FALSE(log.find("A"));
  EXPECT_EQ(log.size(), 2u);
}

TEST(JobLog, ForgetsAllButTheLastThousand) {
  JobLog log;
  for (int i = 0; i < 1500; ++i) log.remember("job-" + std::to_string(i), {"q", i});
  EXPECT_EQ(log.size(), kJobLogSize);
  EXPECT_FALSE(log.find("job-0"));
  EXPECT_FALSE(log.find("job-499"));
  EXPECT_EQ(log.find("job-500"), (JobRef{"q", 500}));
  EXPECT_EQ(log.find("job-1499"), (JobRef{"q", 1499}));

  // Printing an id again makes it the newest: the oldest other one goes first.
  log.remember("job-500", {"q", 2000});
  log.remember("new", {"q", 2001});
  EXPECT_EQ(log.find("job-500"), (JobRef{"q", 2000}));
  EXPECT_FALSE(log.find("job-501"));
  EXPECT_EQ(log.size(), kJobLogSize);
}

TEST(JobLog, LongIdsCostNoMoreThanShortOnes) {
  JobLog log;
  const std::string long_id(1 << 20, 'x');
  log.remember(long_id, {"q", 1});
  EXPECT_EQ(log.find(long_id), (JobRef{"q", 1}));
  EXPECT_FALSE(log.find(long_id.substr(1)));
}

// ctest-label: concurrency
TEST(JobLog, ManyThreadsRememberAndFindAtOnce) {
  JobLog log;
  std::vector<std::thread> threads;
  // Together they fill the log exactly: with more, a thread held up between its remember
  // and its find could see its own job pushed out by the others, which is right.
  constexpr int kThreads = 4;
  constexpr int kEach = static_cast<int>(kJobLogSize) / kThreads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        log.remember(id, {"q", i});
        EXPECT_EQ(log.find(id), (JobRef{"q", i}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.size(), kJobLogSize);
}


// A job log with a file, on a clock the test moves.
struct KeptLog {
  test_support::TempDir dir;
  std::filesystem::path path = dir / "jobs.txt";
  std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
  JobLog::Clock clock = [this] { return now; };
  JobLog open() const { return JobLog(path, clock); }
};

// A print that counts its calls and takes job n on queue "q", or fails with `failure`.
struct CountingPrint {
  std::atomic<int> calls = 0;
  std::optional<std::string> failure;
  JobLog::Printing run() {
    return [this]() -> std::expected<std::optional<JobRef>, std::string> {
      const int n = ++calls;
      if (failure) return std::unexpected(*failure);
      return JobRef{"q", n};
    };
  }
};

TEST(JobLogFile, JobsOutliveTheLogThatTookThem) {
  KeptLog kept;
  CountingPrint printer;
  {
    JobLog log = kept.open();
    log.remember("plain", {"label", 7});
    ASSERT_TRUE(log.print_once("once", printer.run()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(kept.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test_support::read_file(kept.path);
  EXPECT_TRUE(text.starts_with(kJobFileHeader)) << text;
  EXPECT_EQ(text.find("plain"), std::string::npos) << "ids are kept hashed";

  // After a restart: answered as then, printed nothing more; JobStatus still knows both.
  JobLog again = kept.open();
  EXPECT_TRUE(again.print_once("once", printer.run()));
  EXPECT_EQ(printer.calls, 1);
  EXPECT_EQ(again.find("plain"), (JobRef{"label", 7}));
  EXPECT_EQ(again.find("once"), (JobRef{"q", 1}));
  // An id printed without "once" is no key: a page may reuse it.
  EXPECT_TRUE(again.print_once("plain", printer.run()));
  EXPECT_EQ(printer.calls, 2);
}

// A run killed while it replaced the file leaves jobs.txt.XXXXXX; the next one removes it.
TEST(JobLogFile, OpeningRemovesTemporaryFilesAKillLeft) {
  KeptLog kept;
  test_support::write_file(kept.dir / "jobs.txt.Ab3dE9", "cut off");
  test_support::write_file(kept.dir / "jobs.txt.bak", "kept");
  JobLog log = kept.open();
  EXPECT_EQ(test_support::names_in(kept.dir.path()), std::set<std::string>{"jobs.txt.bak"});
}

TEST(JobLogFile, KeepsTheLastThousandOfTheLastDay) {
  KeptLog kept;
  {
    JobLog log = kept.open();
    log.remember("old", {"q", 1});
    kept.now += std::chrono::hours(23);
    for (int i = 0; i < 1200; ++i) log.remember("job-" + std::to_string(i), {"q", i + 10});
    EXPECT_EQ(log.size(), kJobLogSize);
  }
  std::size_t lines = 0;
  for (char c : test_support::read_file(kept.path)) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, kJobLogSize + 1);  // and the header
  JobLog log = kept.open();
  EXPECT_FALSE(log.find("job-199"));
  EXPECT_EQ(log.find("job-200"), (JobRef{"q", 210}));

  // A day after they were taken, jobs are forgotten, "once" keys with them.
  CountingPrint printer;
  ASSERT_TRUE(log.print_once("daily", printer.run()));
  kept.now += std::chrono::hours(24) - std::chrono::seconds(1);
  ASSERT_TRUE(log.print_once("daily", printer.run()));
  EXPECT_EQ(printer.calls, 1);
  EXPECT_EQ(log.find("job-1199"), (JobRef{"q", 1209}));
  kept.now += std::chrono::seconds(1);
  EXPECT_FALSE(log.find("job-1199"));
  ASSERT_TRUE(log.print_once("daily", printer.run()));
  EXPECT_EQ(printer.calls, 2);
  // A clock set back a day forgets as well.
  kept.now -= std::chrono::hours(48);
  EXPECT_FALSE(log.find("daily"));
}

TEST(JobLogFile, ACorruptFileIsLoggedOnceAndStartedAfresh) {
  const std::string key(64, 'a');
  const std::pair<const char*, std::string> corrupt[] = {
      {"not a job file", "{\"jobs\":[]}"},
      {"cut short", std::string(kJobFileHeader) + key + " 1800000000 1 3 label"},
      {"bad key", std::string(kJobFileHeader) + "xyz 1800000000 1 3 label\n"},
      {"bad once flag", std::string(kJobFileHeader) + key + " 1800000000 2 3 label\n"},
      {"bad job", std::string(kJobFileHeader) + key + " 1800000000 1 3\n"},
      {"too large", std::string(kJobFileHeader) + std::string(2 << 20, '\n')},
  };
  for (const auto& [fault, text] : corrupt) {
    SCOPED_TRACE(fault);
    KeptLog kept;
    test_support::write_file(kept.path, text);
    test_support::StderrCapture err;
    JobLog log = kept.open();
    EXPECT_EQ(log.size(), 0u);
    log.remember("a", {"q", 1});
    log.remember("b", {"q", 2});
    const std::string lines = err.text();
    EXPECT_TRUE(lines.starts_with("quillmar-agent: job file at \"" + kept.path.string() +
                                  "\" is corrupt (")) << lines;
    EXPECT_NE(lines.find(fault), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_EQ(kept.open().find("b"), (JobRef{"q", 2}));
  }
}

TEST(JobLogFile, AFailedWriteIsLoggedOnceAndTheLogGoesOnInMemory) {
  KeptLog kept;
  std::filesystem::create_directory(kept.path);  // a folder where the file should be
  test_support::StderrCapture err;
  JobLog log = kept.open();
  log.remember("a", {"q", 1});
  log.remember("b", {"q", 2});
  EXPECT_EQ(log.find("a"), (JobRef{"q", 1}));
  const std::string lines = err.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;  // the read, one write
  EXPECT_NE(lines.find("could not write the job file"), std::string::npos) << lines;
}

TEST(JobLogOnce, AFailureIsNotRememberedAndMayBeRetried) {
  JobLog log;
  CountingPrint printer;
  printer.failure = "printer not found: Shelf";
  EXPECT_EQ(log.print_once("j", printer.run()), std::unexpected(std::string("printer not found: Shelf")));
  EXPECT_FALSE(log.find("j"));
  printer.failure.reset();
  EXPECT_TRUE(log.print_once("j", printer.run()));
  EXPECT_TRUE(log.print_once("j", printer.run()));
  EXPECT_EQ(printer.calls, 2);
  EXPECT_EQ(log.find("j"), (JobRef{"q", 2}));

  // A job the print service could not number is still a key, though JobStatus cannot follow it.
  int untold = 0;
  auto print_untold = [&]() -> std::expected<std::optional<JobRef>, std::string> {
    ++untold;
    return std::nullopt;
  };
  EXPECT_TRUE(log.print_once("untold", print_untold));
  EXPECT_TRUE(log.print_once("untold", print_untold));
  EXPECT_EQ(untold, 1);
  EXPECT_FALSE(log.find("untold"));
}

// The calls for one id that overlap the first wait for it and share its outcome.
// ctest-label: concurrency
TEST(JobLogOnce, CallsThatOverlapShareTheFirstOutcome) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "printing");
    JobLog log;
    std::atomic<int> calls = 0;
    std::atomic<bool> release = false;
    auto slow = [&]() -> std::expected<std::optional<JobRef>, std::string> {
      ++calls;
      for (int i = 0; i < 5000 && !release; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fails) return std::unexpected(std::string("jammed"));
      return JobRef{"q", 1};
    };
    std::vector<std::expected<void, std::string>> outcomes(4);
    std::vector<std::thread> threads;
    for (auto& outcome : outcomes) {
      threads.emplace_back([&log, &slow, &outcome] { outcome = log.print_once("same", slow); });
    }
    // An unrelated id is not held up by them.
    for (int i = 0; i < 5000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(log.print_once("other", [] { return std::expected<std::optional<JobRef>, std::string>(JobRef{"q", 9}); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the others to arrive
    release = true;
    for (auto& thread : threads) thread.join();
    // A thread that came only after a failure prints again, and fails alike.
    if (!fails) {
      EXPECT_EQ(calls, 1);
    }
    for (const auto& outcome : outcomes) {
      if (fails) {
        EXPECT_EQ(outcome, std::unexpected(std::string("jammed")));
      } else {
        EXPECT_TRUE(outcome);
      }
    }
  }
}

}  // namespace
}  // namespace quillmar::print

namespace quillmar::print {
namespace {

using Found = std::expected<std::optional<JobRef>, std::string>;

// The file as a kill while print ran leaves it, in a folder of its own.
struct KilledWhilePrinting {
  KeptLog kept;
  KeptLog after;
  std::string job_name;

  KilledWhilePrinting() {
    JobLog log = kept.open();
    log.remember("other", {"q", 1});
    EXPECT_TRUE(log.print_once(
        "once",
        [&](std::string_view name) -> Found {
          job_name = name;
          test_support::write_file(after.path, test_support::read_file(kept.path));
          return JobRef{"q", 2};
        },
        [](std::string_view) -> Found { return std::unexpected(std::string("not asked")); }));
  }
};

TEST(JobLogPending, AJobTheSchedulerTookCountsAsPrintedAfterAKill) {
  KilledWhilePrinting killed;
  ASSERT_TRUE(killed.job_name.starts_with("quillmar-once-")) << killed.job_name;
  JobLog log = killed.after.open();
  EXPECT_FALSE(log.find("once")) << "not known to be taken yet";
  EXPECT_EQ(log.find("other"), (JobRef{"q", 1}));
  std::vector<std::string> looked_for;
  int printed = 0;
  auto print = [&](std::string_view) -> Found { return JobRef{"q", 100 + ++printed}; };
  auto find = [&](std::string_view name) -> Found {
    looked_for.emplace_back(name);
    if (name == killed.job_name) return JobRef{"q", 2};
    return std::nullopt;
  };
  EXPECT_TRUE(log.print_once("once", print, find));
  EXPECT_TRUE(log.print_once("once", print, find));
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(looked_for, std::vector<std::string>{killed.job_name});
  EXPECT_EQ(log.find("once"), (JobRef{"q", 2}));
  EXPECT_EQ(killed.after.open().find("once"), (JobRef{"q", 2})) << "written";
}

TEST(JobLogPending, AJobTheSchedulerNeverSawIsPrintedAfterAKill) {
  KilledWhilePrinting killed;
  JobLog log = killed.after.open();
  std::vector<std::string> names;
  auto print = [&](std::string_view name) -> Found {
    names.emplace_back(name);
    return JobRef{"q", 3};
  };
  auto find = [](std::string_view) -> Found { return std::nullopt; };
  EXPECT_TRUE(log.print_once("once", print, find));
  EXPECT_TRUE(log.print_once("once", print, find));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0], killed.job_name);
  EXPECT_EQ(log.find("once"), (JobRef{"q", 3}));
}

TEST(JobLogPending, ASchedulerThatCannotBeAskedFailsTheCallAndKeepsTheJobPending) {
  KilledWhilePrinting killed;
  int printed = 0;
  auto print = [&](std::string_view) -> Found { return JobRef{"q", 100 + ++printed}; };
  {
    JobLog log = killed.after.open();
    EXPECT_EQ(log.print_once("once", print,
                             [](std::string_view) -> Found {
                               return std::unexpected(std::string("No route to host"));
                             }),
              std::unexpected(std::string("No route to host")));
  }
  JobLog log = killed.after.open();
  EXPECT_TRUE(log.print_once("once", print, [&](std::string_view name) -> Found {
    if (name == killed.job_name) return JobRef{"q", 2};
    return std::nullopt;
  }));
  EXPECT_EQ(printed, 0);
}

// The pending line is appended; a failure leaves nothing the file then answers for.
TEST(JobLogPending, AFailedPrintIsNotRemembered) {
  KeptLog kept;
  JobLog log = kept.open();
  log.remember("first", {"q", 1});
  std::string during;
  EXPECT_EQ(log.print_once(
                "once",
                [&](std::string_view) -> Found {
                  during = test_support::read_file(kept.path);
                  return std::unexpected(std::string("jammed"));
                },
                [](std::string_view) -> Found { return std::nullopt; }),
            std::unexpected(std::string("jammed")));
  EXPECT_NE(during.find(" p quillmar-once-"), std::string::npos) << during;
  EXPECT_FALSE(log.find("once"));
  log.remember("second", {"q", 2});
  EXPECT_EQ(test_support::read_file(kept.path).find(" p "), std::string::npos);
}

}  // namespace
}  // namespace quillmar::print
