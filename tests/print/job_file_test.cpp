/*
 * Checks the text form of stored jobs in both directions: jobs are appended line by line after the
 * header, read back and compared whole. The later tests hold the reader to two different answers:
 * an unfinished last line is dropped and reported as torn, while a finished line that is wrong
 * fails the read with its line number. A change of format has to reach the writer, the reader and
 * the literal lines here together.
 */
#include "print/job_file.h"

#include <gtest/gtest.h>

namespace quillmar::print {
namespace {

TEST(JobFile, ReadsWhatItWrites) {
  JobKey key{};
  // The largest value is 31 * 7 = 217 (d9), so no byte wraps and a swapped or lost byte shows in
  // the hex.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7);
  const std::vector<StoredJob> jobs = {
      {key, 1765752000, true, JobRef{"label", 12}, {}},
      {JobKey{}, 0, false, std::nullopt, {}},
      {key, -5, false, JobRef{"Zebra_ZD420@host", 1}, {}},
  };
  std::string text(kJobFileHeader);
  for (const auto& job : jobs) append_job_line(text, job);
  EXPECT_EQ(
      text.substr(kJobFileHeader.size(),
                  text.find('\n', kJobFileHeader.size()) - kJobFileHeader.size()),
      "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9 1765752000 1 12 label");
  EXPECT_EQ(read_job_file(text), (JobFileText{jobs, false}));
  EXPECT_EQ(read_job_file(kJobFileHeader), JobFileText{});

  // A queue name that would break its line is stored as no job.
  std::string odd(kJobFileHeader);
  // Queue and number are dropped together; the time and the once flag survive.
  append_job_line(odd, {key, 1, true, JobRef{"two words", 3}, {}});
  EXPECT_EQ(read_job_file(odd), (JobFileText{{{key, 1, true, std::nullopt, {}}}, false}));
}

TEST(JobFile, APendingJobKeepsItsJobName) {
  const JobKey key{};
  const StoredJob pending{key, 7, true, std::nullopt, "quillmar-once-0a"};
  std::string text(kJobFileHeader);
  append_job_line(text, pending);
  EXPECT_EQ(text, std::string(kJobFileHeader) + std::string(64, '0') + " 7 p quillmar-once-0a\n");
  EXPECT_EQ(read_job_file(text), (JobFileText{{pending}, false}));
}

// A kill in the middle of an append cuts the last line short, wherever: only that line
// goes.
TEST(JobFile, ALastLineCutShortIsDroppedAndTheWholeOnesKept) {
  const JobKey key{};
  std::string whole(kJobFileHeader);
  const std::vector<StoredJob> jobs = {{key, 7, true, JobRef{"label", 3}, {}},
                                       {key, 8, true, std::nullopt, "quillmar-once-0a"}};
  for (const auto& job : jobs) append_job_line(whole, job);
  std::string last;
  append_job_line(last, {key, 9, true, JobRef{"label", 4}, {}});
  // A cut of 0 would add nothing and leave the file untorn, so the loop starts at 1. The longest
  // cut lacks just the newline, and even that counts as torn.
  for (std::size_t cut = 1; cut < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_job_file(whole + last.substr(0, cut)), (JobFileText{jobs, true}));
  }
  EXPECT_EQ(read_job_file(whole + last).value().jobs.size(), 3u);
}

TEST(JobFile, FaultsNameTheirLine) {
  const std::string key(64, '0');
  const std::string h(kJobFileHeader);
  const std::pair<std::string, std::string> cases[] = {
      {"", "line 1: not a job file"},
      {"quillmar-jobs 2\n", "line 1: not a job file"},
      {h + key + " 1 1 0 q\n" + key + " 1 1 0", "line 2: bad job"},
      {h + key.substr(1) + " 1 1 0\n", "line 2: bad key"},
      {h + std::string(64, 'A') + " 1 1 0\n", "line 2: bad key"},
      {h + key + " 1x 1 0\n", "line 2: bad time"},
      {h + key + " 1 yes 0\n", "line 2: bad once flag"},
      {h + key + " 1 1 -3 q\n", "line 2: bad job number"},
      {h + key + " 1 1 0 q\n", "line 2: bad job"},
      {h + key + " 1 1 4\n", "line 2: bad job"},
      {h + key + " 1 1 4 a\tb\n", "line 2: bad queue"},
      {h + key + " 1 p\n", "line 2: bad job name"},
      {h + key + " 1 p a b\n", "line 2: bad job name"},
  };
  for (const auto& [text, fault] : cases) {
    EXPECT_EQ(read_job_file(text), std::unexpected(fault)) << text;
  }
}

}  // namespace
}  // namespace quillmar::print
