/*
 * Runs sweep_temp_dir and sweep_task on temporary folders filled with aged entries and compares
 * what is left with what should stay. The tests build entries that differ in name, kind, age or
 * owner, sweep, then check the returned count or the log line together with the remaining names.
 * Direct calls mostly pass the folder and a fixed time, so that ages are exact; the later tests
 * set TMPDIR and work from the real clock. Modification times are set last, because creating or
 * writing an entry renews them.
 */
#include "print/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::print {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using test_support::names_in;
using test_support::ScopedEnv;
using test_support::StderrCapture;
using test_support::TempDir;

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& path, Clock::time_point when) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  // Access and modification time get the same value, split into whole seconds and the rest: 3599.9
  // seconds before now_ is 1749996400 seconds and 100000000 nanoseconds. Times before the epoch
  // would give a negative rest, which utimensat does not accept.
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed ASSERT leaves only this helper; the calling test goes on, with the failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The stream is a temporary that closes at the end of its statement, so the text is on its way to
// the file before the time is set. A later flush would make the file new again.
void make_file(const fs::path& path, Clock::time_point mtime) {
  std::ofstream(path) << "document";
  set_mtime(path, mtime);
}

class SweepTest : public ::testing::Test {
 protected:
  // Whole seconds, so ages below are exact.
  const Clock::time_point now_{seconds(1'750'000'000)};
  // The folder that is swept; elsewhere_ holds the targets of links, so a sweep that followed one
  // would show there.
  TempDir dir_;
  TempDir elsewhere_;
};

// The limit is inclusive: an age of 3600 seconds is removed and 3599.9 stays, as does a time in
// the future.
TEST_F(SweepTest, RemovesOnlyFallbackFilesAnHourOldOrMore) {
  const auto old = now_ - seconds(7200);
  struct Row {
    const char* name;
    Clock::time_point mtime;
    bool removed;
  };
  // The prefix and the extension are compared with their case. The part between them is free for
  // these names: it may be empty or hold dots, as in 1.tar.png. Five of the 17 rows go.
  const Row rows[] = {
      {"quillmar-print-1.pdf", old, true},
      {"quillmar-print-2.png", now_ - seconds(3600), true},
      {"quillmar-print-3.pdf", now_ - seconds(3599) - nanoseconds(900'000'000), false},
      {"quillmar-print-4.pdf", now_ - seconds(600), false},
      {"quillmar-print-5.pdf", now_ + seconds(60), false},  // in the future
      {"quillmar-print-.pdf", old, true},
      {"quillmar-print-1.tar.png", old, true},
      {"quillmar-print-1.PDF", old, false},
      {"quillmar-print-1.Png", old, false},
      {"quillmar-print-1.txt", old, false},
      {"quillmar-print-1.pdf.bak", old, false},
      {"quillmar-print-pdf", old, false},
      {"Quillmar-print-1.pdf", old, false},
      {"quillmar-Print-1.pdf", old, false},
      {".quillmar-print-1.pdf", old, false},
      {"quillmar-submit-x1y2z3", old, true},    // a submission file of our own
      {"quillmar-print-\xff.pdf", old, false},  // not UTF-8
  };
  for (const Row& row : rows) make_file(dir_.path() / row.name, row.mtime);

  EXPECT_EQ(sweep_temp_dir(dir_.path(), now_), 5u);

  std::set<std::string> expected;
  for (const Row& row : rows) {
    if (!row.removed) expected.insert(row.name);
  }
  EXPECT_EQ(names_in(dir_.path()), expected);
}

// Submission files and FIFOs, and raw documents' files: only our own, only by their exact
// form of name, never through a link.
TEST_F(SweepTest, RemovesStaleSubmissionAndRawFilesAndFifosOfOurOwn) {
  // Two hours old, so an old row that stays does so for its name, kind or owner and not for its
  // age.
  const auto old = now_ - seconds(7200);
  enum Kind { kFile, kFifo, kLink, kDirectory, kOthersFile };
  struct Row {
    const char* name;
    Kind kind;
    Clock::time_point mtime;
    bool removed;
  };
  // What follows quillmar-submit- or quillmar-raw- has to be one or more ASCII letters and digits.
  // A dot, a dash, an accented letter or nothing at all keeps the entry, unlike the print names,
  // where an empty middle part is accepted.
  const Row rows[] = {
      {"quillmar-submit-Ab12Cd", kFile, old, true},
      {"quillmar-submit-Ab12Cd34Ef56", kFifo, old, true},
      {"quillmar-raw-x9Y8z7", kFile, now_ - seconds(3600), true},
      {"quillmar-raw-fifo01", kFifo, old, true},
      {"quillmar-submit-young1", kFile, now_ - seconds(600), false},
      {"quillmar-submit-young2", kFifo, now_ - seconds(3599), false},
      {"quillmar-raw-future", kFile, now_ + seconds(60), false},
      {"quillmar-submit-", kFile, old, false},
      {"quillmar-raw-", kFifo, old, false},
      {"quillmar-submit-abc.pdf", kFile, old, false},
      {"quillmar-submit-abc-def", kFile, old, false},
      {"quillmar-raw-abc\xc3\xa9", kFile, old, false},
      {"quillmar-Submit-abc", kFile, old, false},
      {"xquillmar-submit-abc", kFile, old, false},
      {"quillmar-submit-link1", kLink, old, false},
      {"quillmar-raw-dir1", kDirectory, old, false},
      {"quillmar-submit-other1", kOthersFile, old, false},
  };
  const bool root = ::geteuid() == 0;
  const fs::path target = elsewhere_.path() / "target";
  make_file(target, old);
  for (const Row& row : rows) {
    const fs::path path = dir_.path() / row.name;
    switch (row.kind) {
      case kFile:
        make_file(path, row.mtime);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case kLink:
        fs::create_symlink(target, path);
        break;
      case kDirectory:
        fs::create_directory(path);
        break;
      case kOthersFile:
        // The continue goes to the next row and so also skips set_mtime, which would fail on a
        // path that was never made.
        if (!root) continue;  // only root can give a file away
        make_file(path, row.mtime);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
    }
    // Done for each kind after it is made. For the link this dates the link itself, so it is old
    // enough to go and stays because it is a link.
    set_mtime(path, row.mtime);
  }
  if (!root) std::cout << "[ NOTE ] not root: no file of another user to leave alone\n";

  EXPECT_EQ(sweep_temp_dir(dir_.path(), now_), 4u);
  std::set<std::string> expected;
  for (const Row& row : rows) {
    // The other user's file is expected only where it could be made: 13 names are left for root,
    // 12 otherwise.
    if (!row.removed && (root || row.kind != kOthersFile)) expected.insert(row.name);
  }
  EXPECT_EQ(names_in(dir_.path()), expected);
  EXPECT_EQ(test_support::read_file(target), "document");
}

// All four have a print file's name and are two hours old, so only their kind keeps them. A FIFO
// is removed under a submission or raw name but not under a print name.
TEST_F(SweepTest, LeavesDirectoriesFifosAndLinksToThem) {
  const auto old = now_ - seconds(7200);
  fs::create_directory(dir_.path() / "quillmar-print-d.pdf");
  set_mtime(dir_.path() / "quillmar-print-d.pdf", old);
  ASSERT_EQ(::mkfifo((dir_.path() / "quillmar-print-f.pdf").c_str(), 0600), 0);
  set_mtime(dir_.path() / "quillmar-print-f.pdf", old);
  fs::create_directory_symlink(elsewhere_.path(), dir_.path() / "quillmar-print-dirlink.pdf");
  set_mtime(dir_.path() / "quillmar-print-dirlink.pdf", old);
  fs::create_symlink(elsewhere_.path() / "missing", dir_.path() / "quillmar-print-dangling.pdf");
  set_mtime(dir_.path() / "quillmar-print-dangling.pdf", old);

  EXPECT_EQ(sweep_temp_dir(dir_.path(), now_), 0u);
  EXPECT_EQ(names_in(dir_.path()).size(), 4u);
}

TEST_F(SweepTest, UnlinksAnOldLinkToAFileButNeverItsTarget) {
  const fs::path target = elsewhere_.path() / "precious.pdf";
  make_file(target, now_);  // the target's own time does not count
  fs::create_symlink(target, dir_.path() / "quillmar-print-old-link.pdf");
  set_mtime(dir_.path() / "quillmar-print-old-link.pdf", now_ - seconds(3600));

  // The reverse case: the target is far past the hour but the link is 10 seconds old, so the link
  // stays.
  const fs::path old_target = elsewhere_.path() / "old.pdf";
  make_file(old_target, now_ - seconds(99999));
  fs::create_symlink(old_target, dir_.path() / "quillmar-print-new-link.pdf");
  set_mtime(dir_.path() / "quillmar-print-new-link.pdf", now_ - seconds(10));

  EXPECT_EQ(sweep_temp_dir(dir_.path(), now_), 1u);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"quillmar-print-new-link.pdf"});
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_TRUE(fs::is_regular_file(old_target));
}

TEST_F(SweepTest, AFolderThatCannotBeListedSweepsNothing) {
  // A missing folder, and below it a plain file given as the folder, give a count of 0 and no
  // exception.
  EXPECT_EQ(sweep_temp_dir((dir_.path() / "absent").string(), now_), 0u);
  make_file(dir_.path() / "plain-file", now_);
  EXPECT_EQ(sweep_temp_dir((dir_.path() / "plain-file").string(), now_), 0u);
}

TEST_F(SweepTest, WithoutArgumentsSweepsTmpdirAtTheCurrentTime) {
  const auto real_now = Clock::now();
  make_file(dir_.path() / "quillmar-print-1.pdf", real_now - seconds(7200));
  // The clock moves on between here and the sweep, so the ages keep well clear of 3600 seconds:
  // 100 above it here, 3000 below it for the next file.
  make_file(dir_.path() / "quillmar-print-2.png", real_now - seconds(3700));
  make_file(dir_.path() / "quillmar-print-3.pdf", real_now - seconds(600));
  ScopedEnv tmpdir("TMPDIR", dir_.path().string());
  EXPECT_EQ(sweep_temp_dir(), 2u);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"quillmar-print-3.pdf"});
}

TEST_F(SweepTest, TaskLogsTheCountAtOnceThenWaitsAnHour) {
  const auto old = Clock::now() - seconds(7200);
  for (const char* name :
       {"quillmar-print-1.pdf", "quillmar-print-2.pdf", "quillmar-print-3.png"}) {
    make_file(dir_.path() / name, old);
  }
  ScopedEnv tmpdir("TMPDIR", dir_.path().string());
  const std::string line = "quillmar-agent: swept 3 stale print spool file(s)\n";
  // Declared before the runtime and therefore destroyed after it, so the capture is in place for
  // as long as the runtime exists.
  StderrCapture err;
  Runtime runtime(1, 1);
  runtime.start();
  runtime.spawn(sweep_task(runtime));
  // The scan runs on the blocking pool and the line comes after it: wait for it, boundedly.
  for (int i = 0; i < 1000 && err.so_far() != line; ++i) {
    // At most 1000 waits of 10 ms, about ten seconds; the check below then reports whatever had
    // arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(err.so_far(), line);
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // The next sweep is an hour away: a new stale file stays, and nothing more is logged.
  make_file(dir_.path() / "quillmar-print-4.pdf", old);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(err.text(), line);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"quillmar-print-4.pdf"});
}

TEST_F(SweepTest, TaskLogsNothingWhenNothingIsRemoved) {
  make_file(dir_.path() / "quillmar-print-1.pdf", Clock::now());
  ScopedEnv tmpdir("TMPDIR", dir_.path().string());
  StderrCapture err;
  {
    Runtime runtime(1, 1);
    runtime.start();
    runtime.spawn(sweep_task(runtime));
    // There is no line to wait for, so the task gets a fixed time. The inner block then ends the
    // runtime before the output is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(names_in(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace quillmar::print
