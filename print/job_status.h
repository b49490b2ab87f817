// How a job CUPS took is getting on, asked of the scheduler (IPP Get-Job-Attributes).
//
// Blocks on the scheduler; safe from several threads at once (see destinations.h for
// libcups and threads).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/job.h"
#include "print/printer_details.h"

namespace quillmar::print {

struct JobProgress {
  // "pending", "held", "processing", "stopped", "canceled", "aborted", "completed", or
  // "unknown" when the scheduler cannot be asked or no longer knows the job.
  std::string state;
  std::vector<std::string> reasons;  // job-state-reasons without "none"
  // The job's queue now; nothing when the scheduler cannot be asked about it.
  std::optional<QueueState> printer = {};

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// The job's state, and its queue's.
JobProgress job_progress(const JobRef& job);

// The agent's own job (completed ones included) whose job-name is name, when the
// scheduler keeps one and has not cancelled, however long the scheduler's history (it is
// read a page at a time, only the few attributes this needs); when the scheduler cannot be asked,
// the error is "could not ask the print service about an earlier attempt: " and its text.
std::expected<std::optional<JobRef>, std::string> find_job_named(std::string_view name);

// Pure parts, exposed for tests.

// An IPP job-state value (3 to 9) as its name; "unknown" for any other.
std::string job_state_name(int ipp_job_state);

}  // namespace quillmar::print
