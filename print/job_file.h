// The stored form of the job log: a header line, then one line per job, oldest first:
//   quillmar-jobs 1
//   KEY AT ONCE NUMBER QUEUE
//   KEY AT p NAME
// KEY is the job id's BLAKE2b-256 in hexadecimal (the web app's ids never reach the disk),
// AT when the job was taken in Unix seconds, ONCE 1 for a job sent with "once" (else 0),
// NUMBER and QUEUE the CUPS job (0 and nothing when the print service did not tell it).
// The second form is a "once" job on its way to the print service under the job-name
// NAME: written before it is submitted, so that a run killed before it could write the
// job's number can still find the job at the scheduler.
// Lines are only ever appended (and the file now and then written anew, whole): a later
// line for a key stands for the newer job. A kill or a power cut in the middle of an append
// leaves the last line cut short, without its line feed; it is dropped and every whole
// line kept.
// Reading and writing the text only; JobLog handles the file.
//
// Pure code: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/job.h"

namespace quillmar::print {

using JobKey = std::array<unsigned char, 32>;

struct StoredJob {
  JobKey key{};
  std::int64_t at = 0;  // Unix seconds
  bool once = false;
  std::optional<JobRef> job;
  std::string pending;  // the job-name of a submission not known to have been taken; once

  friend bool operator==(const StoredJob&, const StoredJob&) = default;
};

inline constexpr std::string_view kJobFileHeader = "quillmar-jobs 1\n";

struct JobFileText {
  std::vector<StoredJob> jobs;  // in the file's order
  bool torn = false;            // its last line was cut short and is not among them

  friend bool operator==(const JobFileText&, const JobFileText&) = default;
};

// The jobs; the error names the first fault in a whole line ("line 3: ...").
std::expected<JobFileText, std::string> read_job_file(std::string_view text);

// One line for the job, line feed included. A queue name that could break the line (CUPS
// never makes one) is stored as no job; a pending job-name must not break it either.
void append_job_line(std::string& out, const StoredJob& job);

}  // namespace quillmar::print
