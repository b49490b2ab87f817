/*
 * Drives a throwaway print scheduler for a test, partly through a shell script and partly over
 * IPP. Starting, stopping and queue changes go through one script runner that turns a failed exit
 * into an error text; listing, submitting and inspecting jobs talk to the scheduler's socket, with
 * a new connection for each call. Finished prints are read back as files from a subfolder, so
 * waiting for one means scanning that folder again until a higher id appears. The folder and
 * socket address that the other methods rely on are both set before a started object is handed
 * out.
 */
#include "support/private_cups.h"

#include <cups/cups.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

// Wraps s in single quotes, inside which the shell expands nothing. A quote within s has to close
// the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

std::expected<std::string, std::string> run_cups_script(const std::vector<std::string>& args) {
  return run_project_script("cups", args);
}

// popen hands the command to a shell, hence the quoting of the path and of each argument. Only
// standard output is collected; what the script writes to standard error goes wherever this
// process's own does.
std::expected<std::string, std::string> run_project_script(const std::string& script,
                                                           const std::vector<std::string>& args) {
  std::string command = shell_quote(std::string(QUILLMAR_SOURCE_DIR) + "/scripts/" + script);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::unexpected("cannot run " + command);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Reached only at end of file, that is, once every process holding the pipe's write end has
  // closed it. A background process that kept the script's standard output open would hold up the
  // read above.
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: on Linux a script that exits with 1 is
    // reported as 256.
    return std::unexpected(command + " failed with status " + std::to_string(status));
  }
  return out;
}

std::expected<std::unique_ptr<PrivateCups>, std::string> PrivateCups::start(
    std::optional<int> max_jobs) {
  // Short, because the socket path must fit in sockaddr_un.
  std::string pattern = "/tmp/qcups-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<PrivateCups> cups(new PrivateCups);
  // Set before the script runs, so that the destructor removes the folder when the start fails.
  cups->dir_ = pattern;
  // With this process as the owner, a test that crashes leaves no scheduler behind.
  std::vector<std::string> args = {"start", cups->dir_, "--owner", std::to_string(::getpid())};
  if (max_jobs) args.insert(args.end(), {"--max-jobs", std::to_string(*max_jobs)});
  auto out = run_cups_script(args);
  if (!out) return std::unexpected(out.error());
  // Set only after the script has succeeded; until then stop() does nothing.
  cups->running_ = true;
  std::string server = *out;
  while (!server.empty() && (server.back() == '\n' || server.back() == '\r')) server.pop_back();
  cups->server_ = server;
  return cups;
}

PrivateCups::~PrivateCups() {
  // The scheduler goes first, as its socket and captured jobs live in the folder removed next. The
  // error_code overload reports a failed removal without throwing out of the destructor.
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void PrivateCups::stop() {
  // Lets a test stop the scheduler itself: the destructor's later call then returns here.
  if (!running_) return;
  (void)run_cups_script({"stop", dir_});
  running_ = false;
}

std::expected<void, std::string> PrivateCups::add_queue(const std::string& name,
                                                        std::optional<std::string> description,
                                                        bool make_default) {
  std::vector<std::string> args = {"add-queue", dir_, name};
  if (description) args.push_back(*description);
  if (make_default) args.push_back("--default");
  auto out = run_cups_script(args);
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<void, std::string> PrivateCups::set_queue(const std::string& action,
                                                        const std::string& name) {
  auto out = run_cups_script({action, dir_, name});
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<std::string, std::string> PrivateCups::add_ipp_printer(
    const std::string& name, const std::string& description) {
  auto out = run_cups_script({"add-ipp-printer", dir_, name, description});
  if (!out) return std::unexpected(out.error());
  std::string folder = *out;
  while (!folder.empty() && folder.back() == '\n') folder.pop_back();
  return folder;
}

std::vector<int> PrivateCups::job_ids_after(int after_job_id) const {
  std::vector<int> ids;
  http_t* http =
      httpConnect2(server_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return ids;
  constexpr int kPage = 200;
  for (int page = 0; page < 1000; ++page) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    // This URI names the scheduler as a whole rather than one queue, so jobs of every queue are
    // listed.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    // Without this the scheduler lists only jobs that are not yet completed.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    // first-index counts from 1: page 0 asks from 1, page 1 from 201.
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-index", 1 + page * kPage);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", kPage);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-id");
    // cupsDoRequest frees the request, so each page builds a new one.
    ipp_t* response = cupsDoRequest(http, request, "/");
    int seen = 0;
    for (ipp_attribute_t* a = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER)) {
      ++seen;
      if (ippGetInteger(a, 0) > after_job_id) ids.push_back(ippGetInteger(a, 0));
    }
    ippDelete(response);
    // An empty page ends the listing, and so does a failed request, whose null response yields no
    // attributes. The count includes ids that were filtered out, so a page of only old jobs does
    // not end it early.
    if (seen == 0) break;
  }
  httpClose(http);
  return ids;
}

int PrivateCups::highest_job_id() const {
  int highest = 0;
  // Takes the maximum, so the order of the listing does not matter.
  for (int id : job_ids_after(0)) highest = std::max(highest, id);
  return highest;
}

std::expected<void, std::string> PrivateCups::add_jobs(const std::string& queue, int count) const {
  http_t* http =
      httpConnect2(server_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return std::unexpected(std::string("cannot reach the scheduler"));
  const std::string uri = "ipp://localhost/printers/" + queue;
  const std::string resource = "/printers/" + queue;
  const std::string document = dir_ + "/filler.txt";
  std::ofstream(document) << "filler\n";
  std::string failure;
  // Stops at the first failure; jobs submitted before it stay in the queue.
  for (int i = 0; i < count && failure.empty(); ++i) {
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "filler");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 CUPS_FORMAT_RAW);
    ipp_t* response = cupsDoFileRequest(http, request, resource.c_str(), document.c_str());
    // IPP status codes up to this one mean success, some with remarks such as ignored attributes.
    if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
      failure = cupsLastErrorString();
    }
    ippDelete(response);
  }
  httpClose(http);
  if (!failure.empty()) return std::unexpected("Print-Job: " + failure);
  return {};
}

std::map<std::string, std::string> PrivateCups::job_attributes(int job) const {
  std::map<std::string, std::string> out;
  http_t* http =
      httpConnect2(server_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return out;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t* response = cupsDoRequest(http, request, "/jobs/");
  // Walks every group of the response, so the operation attributes, such as attributes-charset,
  // land in the map beside the job's own.
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    // Separators between groups come up as attributes without a name.
    if (ippGetName(a) == nullptr) continue;
    char value[1024];
    // A value longer than 1023 characters is cut to fit the buffer.
    ippAttributeString(a, value, sizeof value);
    out[ippGetName(a)] = value;
  }
  ippDelete(response);
  httpClose(http);
  return out;
}

std::vector<CapturedJob> PrivateCups::captured() const {
  std::vector<CapturedJob> jobs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "captured", ec)) {
    const std::string name = entry.path().filename();
    // job-<id>-<queue>; files still being written end in ".part".
    if (!name.starts_with("job-") || name.ends_with(".part")) continue;
    // The search starts after "job-", and only the first dash found splits the name, so a queue
    // may contain dashes: job-12-label-a gives id 12 and queue label-a.
    const std::size_t dash = name.find('-', 4);
    if (dash == std::string::npos) continue;
    CapturedJob job;
    job.job_id = std::atoi(name.substr(4, dash - 4).c_str());
    job.queue = name.substr(dash + 1);
    job.bytes = read_whole_file(entry.path());
    jobs.push_back(std::move(job));
  }
  // Directory order is unspecified; last_job_id and wait_for_job_after both rely on ascending ids.
  std::sort(jobs.begin(), jobs.end(),
            [](const CapturedJob& a, const CapturedJob& b) { return a.job_id < b.job_id; });
  return jobs;
}

int PrivateCups::last_job_id() const {
  auto jobs = captured();
  return jobs.empty() ? 0 : jobs.back().job_id;
}

std::optional<CapturedJob> PrivateCups::wait_for_job_after(
    int after_job_id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (CapturedJob& job : captured()) {
      if (job.job_id > after_job_id) return std::move(job);
    }
    // Checked after the scan, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillmar::test_support
