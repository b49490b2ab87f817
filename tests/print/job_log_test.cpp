#include "print/job_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

using Found = JobLog::Taken;

// A "once" call as request handling makes it: claim, then (told to go) look for the
// earlier attempt when asked to, print, and settle. print and find get the job-name.
JobLog::Outcome print_once(
    JobLog& log, std::string_view id, const std::function<Found(std::string_view)>& print,
    const std::function<Found(std::string_view)>& find = [](std::string_view) -> Found {
      return std::nullopt;
    }) {
  auto claim = log.claim(id);
  if (auto* done = std::get_if<JobLog::Done>(&claim)) return done->outcome;
  if (auto* flight = std::get_if<JobLog::InFlight>(&claim)) return flight->wait();
  const auto& go = std::get<JobLog::Go>(claim);
  Found taken = std::nullopt;
  if (go.look_first) taken = find(go.job_name);
  if (taken && !*taken) taken = print(go.job_name);
  log.settle(id, taken);
  if (!taken) return std::unexpected(taken.error());
  return {};
}

// A print that counts its calls and takes job n on queue "q", or fails with `failure`.
struct CountingPrint {
  std::atomic<int> calls = 0;
  std::optional<std::string> failure;
  std::function<Found(std::string_view)> run() {
    return [this](std::string_view) -> Found {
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
    ASSERT_TRUE(print_once(log, "once", printer.run()));
  }
  struct stat st {};
  ASSERT_EQ(::stat(kept.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test_support::read_file(kept.path);
  EXPECT_TRUE(text.starts_with(kJobFileHeader)) << text;
  EXPECT_EQ(text.find("plain"), std::string::npos) << "ids are kept hashed";

  // After a restart: answered as then, printed nothing more; JobStatus still knows both.
  JobLog again = kept.open();
  EXPECT_TRUE(print_once(again, "once", printer.run()));
  EXPECT_EQ(printer.calls, 1);
  EXPECT_EQ(again.find("plain"), (JobRef{"label", 7}));
  EXPECT_EQ(again.find("once"), (JobRef{"q", 1}));
  // An id printed without "once" is no key: a page may reuse it.
  EXPECT_TRUE(print_once(again, "plain", printer.run()));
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
  EXPECT_LE(lines, 2 * kJobLogSize + 1);  // and the header
  JobLog log = kept.open();
  EXPECT_FALSE(log.find("job-199"));
  EXPECT_EQ(log.find("job-200"), (JobRef{"q", 210}));

  // A day after they were taken, jobs are forgotten, "once" keys with them.
  CountingPrint printer;
  ASSERT_TRUE(print_once(log, "daily", printer.run()));
  kept.now += std::chrono::hours(24) - std::chrono::seconds(1);
  ASSERT_TRUE(print_once(log, "daily", printer.run()));
  EXPECT_EQ(printer.calls, 1);
  EXPECT_EQ(log.find("job-1199"), (JobRef{"q", 1209}));
  kept.now += std::chrono::seconds(1);
  EXPECT_FALSE(log.find("job-1199"));
  ASSERT_TRUE(print_once(log, "daily", printer.run()));
  EXPECT_EQ(printer.calls, 2);
  // A clock set back a day forgets as well.
  kept.now -= std::chrono::hours(48);
  EXPECT_FALSE(log.find("daily"));
}

TEST(JobLogFile, ACorruptFileIsLoggedOnceAndStartedAfresh) {
  const std::string key(64, 'a');
  const std::pair<const char*, std::string> corrupt[] = {
      {"not a job file", "{\"jobs\":[]}"},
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
                                  "\" is corrupt ("))
        << lines;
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

// One line per change, appended; written anew, whole, before the file holds more than two
// lines per job kept, so that it stays small however long the agent runs.
TEST(JobLogFile, AppendsALinePerJobAndCompactsNowAndThen) {
  KeptLog kept;
  auto lines = [&] {
    const std::string text = test_support::read_file(kept.path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  JobLog log = kept.open();
  log.remember("a", {"q", 1});
  EXPECT_EQ(lines(), 2u);
  CountingPrint printer;
  ASSERT_TRUE(print_once(log, "b", printer.run()));
  EXPECT_EQ(lines(), 4u) << "its pending line, then the one that says it was taken";
  std::size_t most = 0;
  for (int i = 0; i < 3000; ++i) {
    log.remember("job-" + std::to_string(i), {"q", i + 10});
    most = std::max(most, lines());
  }
  EXPECT_LE(most, 2 * kJobLogSize + 1);
  EXPECT_GE(lines(), kJobLogSize + 1);
  JobLog again = kept.open();
  EXPECT_EQ(again.size(), kJobLogSize);
  EXPECT_FALSE(again.find("job-1999"));
  EXPECT_EQ(again.find("job-2000"), (JobRef{"q", 2010}));
  EXPECT_EQ(again.find("job-2999"), (JobRef{"q", 3009}));
}

// A kill (or a power cut) in the middle of an append: the once jobs of every whole line
// still print nothing more; the next write mends the file.
TEST(JobLogFile, ATornLastLineLosesOnlyItself) {
  KeptLog kept;
  CountingPrint printer;
  {
    JobLog log = kept.open();
    for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(print_once(log, id, printer.run()));
    log.remember("plain", {"q", 9});
  }
  const std::string whole = test_support::read_file(kept.path);
  test_support::write_file(kept.path, whole + whole.substr(kJobFileHeader.size(), 40));
  test_support::StderrCapture err;
  JobLog log = kept.open();
  EXPECT_EQ(err.text(), "quillmar-agent: job file at \"" + kept.path.string() +
                            "\" ends in a line cut short; keeping the 7 whole ones\n");
  for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(print_once(log, id, printer.run()));
  EXPECT_EQ(printer.calls, 3);
  EXPECT_EQ(log.find("plain"), (JobRef{"q", 9}));
  log.remember("after", {"q", 10});
  auto mended = read_job_file(test_support::read_file(kept.path));
  ASSERT_TRUE(mended);
  EXPECT_FALSE(mended->torn);
  JobLog again = kept.open();
  EXPECT_EQ(again.find("after"), (JobRef{"q", 10}));
  EXPECT_EQ(again.find("two"), (JobRef{"q", 2}));
}

// "once" promises the job is recorded before it is printed: where it cannot be, nothing is
// printed and the web app hears why.
TEST(JobLogFile, AOnceJobTheFileCannotHoldIsNotPrinted) {
  KeptLog kept;
  std::filesystem::create_directory(kept.path);  // a folder where the file should be
  test_support::StderrCapture err;
  JobLog log = kept.open();
  CountingPrint printer;
  EXPECT_EQ(print_once(log, "once", printer.run()),
            std::unexpected(std::string("could not record the job in the data folder, so it was "
                                        "not printed: Is a directory (os error 21)")));
  EXPECT_EQ(printer.calls, 0);
  EXPECT_FALSE(log.pending_name("once"));
  // Once the file can be written again, the job prints.
  std::filesystem::remove(kept.path);
  EXPECT_TRUE(print_once(log, "once", printer.run()));
  EXPECT_EQ(printer.calls, 1);
  EXPECT_EQ(kept.open().find("once"), (JobRef{"q", 1}));
}

TEST(JobLogOnce, AFailureIsNotRememberedAndMayBeRetried) {
  JobLog log;
  CountingPrint printer;
  printer.failure = "printer not found: Shelf";
  EXPECT_EQ(print_once(log, "j", printer.run()),
            std::unexpected(std::string("printer not found: Shelf")));
  EXPECT_FALSE(log.find("j"));
  // Kept as pending: the retry looks for it first, in case the print service took it.
  const auto failed_name = log.pending_name("j");
  ASSERT_TRUE(failed_name);
  printer.failure.reset();
  std::vector<std::string> looked_for;
  auto find = [&](std::string_view name) -> Found {
    looked_for.emplace_back(name);
    return std::nullopt;
  };
  EXPECT_TRUE(print_once(log, "j", printer.run(), find));
  EXPECT_TRUE(print_once(log, "j", printer.run(), find));
  EXPECT_EQ(printer.calls, 2);
  EXPECT_EQ(looked_for, std::vector<std::string>{*failed_name});
  EXPECT_EQ(log.find("j"), (JobRef{"q", 2}));
  EXPECT_FALSE(log.pending_name("j"));

  // A job the print service could not number is still a key, though JobStatus cannot follow it.
  int untold = 0;
  auto print_untold = [&](std::string_view) -> Found {
    ++untold;
    return std::nullopt;
  };
  EXPECT_TRUE(print_once(log, "untold", print_untold));
  EXPECT_TRUE(print_once(log, "untold", print_untold));
  EXPECT_EQ(untold, 1);
  EXPECT_FALSE(log.find("untold"));
}

// The calls for one id that overlap the first wait for it and share its outcome.
TEST(JobLogOnce, CallsThatOverlapShareTheFirstOutcome) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "printing");
    JobLog log;
    std::atomic<int> calls = 0;
    std::atomic<bool> release = false;
    auto slow = [&](std::string_view) -> Found {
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
      threads.emplace_back([&log, &slow, &outcome] { outcome = print_once(log, "same", slow); });
    }
    // An unrelated id is not held up by them.
    for (int i = 0; i < 5000 && calls == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(print_once(log, "other", [](std::string_view) -> Found { return JobRef{"q", 9}; }));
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

// The file as a kill while print ran leaves it, in a folder of its own.
struct KilledWhilePrinting {
  KeptLog kept;
  KeptLog after;
  std::string job_name;

  KilledWhilePrinting() {
    JobLog log = kept.open();
    log.remember("other", {"q", 1});
    EXPECT_TRUE(print_once(
        log, "once",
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
  EXPECT_TRUE(print_once(log, "once", print, find));
  EXPECT_TRUE(print_once(log, "once", print, find));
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
  EXPECT_TRUE(print_once(log, "once", print, find));
  EXPECT_TRUE(print_once(log, "once", print, find));
  // Under the name it was looked for by: nothing at the scheduler has it.
  EXPECT_EQ(names, std::vector<std::string>{killed.job_name});
  EXPECT_EQ(log.find("once"), (JobRef{"q", 3}));
}

TEST(JobLogPending, ASchedulerThatCannotBeAskedFailsTheCallAndKeepsTheJobPending) {
  KilledWhilePrinting killed;
  int printed = 0;
  auto print = [&](std::string_view) -> Found { return JobRef{"q", 100 + ++printed}; };
  {
    JobLog log = killed.after.open();
    EXPECT_EQ(print_once(log, "once", print,
                         [](std::string_view) -> Found {
                           return std::unexpected(std::string("No route to host"));
                         }),
              std::unexpected(std::string("No route to host")));
  }
  JobLog log = killed.after.open();
  EXPECT_TRUE(print_once(log, "once", print, [&](std::string_view name) -> Found {
    if (name == killed.job_name) return JobRef{"q", 2};
    return std::nullopt;
  }));
  EXPECT_EQ(printed, 0);
}

// The pending line is appended before the print; a failure leaves it, in memory and in the
// file, so that the next attempt looks for it first.
TEST(JobLogPending, AFailedPrintStaysPendingForTheNextAttempt) {
  KeptLog kept;
  JobLog log = kept.open();
  log.remember("first", {"q", 1});
  std::string during;
  std::string name;
  EXPECT_EQ(print_once(log, "once",
                       [&](std::string_view job_name) -> Found {
                         during = test_support::read_file(kept.path);
                         name = job_name;
                         return std::unexpected(std::string("jammed"));
                       }),
            std::unexpected(std::string("jammed")));
  EXPECT_NE(during.find(" p " + name + "\n"), std::string::npos) << during;
  EXPECT_FALSE(log.find("once"));
  log.remember("second", {"q", 2});
  JobLog again = kept.open();
  auto claim = again.claim("once");
  const auto* go = std::get_if<JobLog::Go>(&claim);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->job_name, name);
  EXPECT_TRUE(go->look_first);
  again.settle("once", JobRef{"q", 3});
  EXPECT_EQ(kept.open().find("once"), (JobRef{"q", 3}));
}

}  // namespace
}  // namespace quillmar::print
