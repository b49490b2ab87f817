// A private CUPS scheduler for tests and benchmarks, run by scripts/cups in a fresh folder
// under /tmp. Its queues are raw and print to a capture backend that stores each job's
// bytes, so a test can compare what reached the "printer" with what it sent.
//
// Not thread-safe; one object per scheduler. The destructor stops the scheduler and
// removes its folder; should the process die first, scripts/cups stops the scheduler
// within a second.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test_support {

struct CapturedJob {
  int job_id = 0;
  std::string queue;
  std::string bytes;
};

class PrivateCups {
 public:
  // max_jobs: the jobs the scheduler keeps (MaxJobs: 0 for no limit); CUPS's 500 without.
  static std::expected<std::unique_ptr<PrivateCups>, std::string> start(
      std::optional<int> max_jobs = std::nullopt);
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // The value for CUPS_SERVER: the scheduler's Unix socket.
  const std::string& server() const { return server_; }
  const std::string& dir() const { return dir_; }

  // A raw queue; without a description CUPS uses the queue name as printer-info.
  std::expected<void, std::string> add_queue(const std::string& name,
                                             std::optional<std::string> description,
                                             bool make_default = false);
  // An IPP printer (ippeveprinter, not advertised) behind a driverless queue `name`: a
  // colour printer with photo media that takes only PWG raster, so the scheduler's filters
  // render each job. The folder where the printer keeps each document it receives, as
  // "<its job number>-<title>.pwg". Stopped with the scheduler.
  std::expected<std::string, std::string> add_ipp_printer(const std::string& name,
                                                          const std::string& description);
  // "reject", "accept", "disable" or "enable" a queue.
  std::expected<void, std::string> set_queue(const std::string& action, const std::string& name);

  // Jobs the capture backend has finished, by job id.
  std::vector<CapturedJob> captured() const;
  // Waits until a job with an id above after_job_id has been captured, and returns the first
  // such job; nothing after the timeout.
  std::optional<CapturedJob> wait_for_job_after(
      int after_job_id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The highest captured job id so far (0 when none).
  int last_job_id() const;
  // What the scheduler keeps of job `job`: its attributes by name, each value as
  // ippAttributeString writes it (values joined by commas); empty when it cannot be asked.
  std::map<std::string, std::string> job_attributes(int job) const;

  // The ids of every job the scheduler keeps (of any user, in any state, cancelled ones
  // too) above after_job_id, asked a page at a time so that none is cut off.
  std::vector<int> job_ids_after(int after_job_id) const;
  // The highest job id the scheduler has given (0 when none).
  int highest_job_id() const;
  // Submits count jobs of a few bytes each to queue (one Print-Job each, over one
  // connection), titled "filler"; a disabled queue keeps them pending.
  std::expected<void, std::string> add_jobs(const std::string& queue, int count) const;

  void stop();

 private:
  PrivateCups() = default;
  std::string dir_;
  std::string server_;
  bool running_ = false;
};

// The whole content of a file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// Runs scripts/<script> with these arguments; its standard output, or a description of
// the failure.
std::expected<std::string, std::string> run_project_script(const std::string& script,
                                                           const std::vector<std::string>& args);
// run_project_script("cups", args).
std::expected<std::string, std::string> run_cups_script(const std::vector<std::string>& args);

}  // namespace quillmar::test_support
