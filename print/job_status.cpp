#include "print/job_status.h"

#include <cups/cups.h>

#include "base/utf8.h"

namespace quillmar::print {

std::string job_state_name(int ipp_job_state) {
  switch (ipp_job_state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
    default:
      return "unknown";
  }
}

JobProgress job_progress(const JobRef& job) {
  JobProgress out{"unknown", {}};
  if (!job.queue.empty()) out.printer = queue_state(job.queue);
  if (job.number <= 0) return out;
  // The job's own URI: job numbers are the scheduler's, whatever the queue.
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job.number);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {"job-state", "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
  if (response == nullptr) return out;
  if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
      out.state = job_state_name(ippGetInteger(state, 0));
    }
    if (ipp_attribute_t* reasons =
            ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
      for (int i = 0; i < ippGetCount(reasons); ++i) {
        const char* reason = ippGetString(reasons, i, nullptr);
        if (reason != nullptr && std::string_view(reason) != "none") {
          out.reasons.push_back(utf8::lossy(reason));
        }
      }
    }
  }
  ippDelete(response);
  return out;
}

}  // namespace quillmar::print

namespace quillmar::print {

namespace {

// Jobs asked for per Get-Jobs request: the scheduler may cut a longer answer short (CUPS
// gives at most 500 jobs to a request that makes it load them from its spool, as job-name
// does), so the history is read a page at a time, until a page comes back empty.
constexpr int kJobsPerPage = 500;
// Far beyond any history a scheduler keeps; the look ends there whatever the scheduler says.
constexpr int kMostPages = 2000;

std::unexpected<std::string> not_asked() {
  return std::unexpected("could not ask the print service about an earlier attempt: " +
                         std::string(cupsLastErrorString()));
}

// Unnamed jobs asked after one by one, at most.
constexpr int kMostUnnamed = 100;

// The job-name of job number, asked of the scheduler on its own (empty when it has none).
std::expected<std::string, std::string> job_name_of(int number) {
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(number);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-name");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return not_asked();
  }
  std::string out;
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-name", IPP_TAG_ZERO)) {
    const char* text = ippGetString(a, 0, nullptr);
    if (text != nullptr) out = text;
  }
  ippDelete(response);
  return out;
}

// The queue of a job-printer-uri: its last path segment.
std::string queue_of(std::string_view uri) {
  const auto slash = uri.rfind('/');
  return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

}  // namespace

std::expected<std::optional<JobRef>, std::string> find_job_named(std::string_view name) {
  // job-originating-user-name makes CUPS load each job it answers for (hence at most 500
  // a request), which it needs for job-name.
  static const char* const kWanted[] = {"job-id", "job-name", "job-state", "job-printer-uri",
                                        "job-originating-user-name"};
  // Live jobs the scheduler named no job-name for (one it is saving, say), newest last.
  std::vector<JobRef> unnamed;
  for (int page = 0; page < kMostPages; ++page) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-index",
                  1 + page * kJobsPerPage);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", kJobsPerPage);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
      ippDelete(response);
      return not_asked();
    }
    // The jobs come one attribute group each, between separators, their attributes in any
    // order.
    int jobs = 0;
    std::optional<JobRef> found;
    int id = 0;
    int state = 0;
    std::string_view title;
    std::string_view uri;
    auto end_of_job = [&] {
      // A cancelled job printed nothing (a submission that failed midway cancels its job).
      const bool live = state != IPP_JSTATE_CANCELED && state != IPP_JSTATE_ABORTED;
      if (id > 0 && live && title == name && !uri.empty()) found = JobRef{queue_of(uri), id};
      if (id > 0 && live && title.empty() && !uri.empty()) unnamed.push_back({queue_of(uri), id});
      id = 0;
      state = 0;
      title = {};
      uri = {};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a && !found;
         a = ippNextAttribute(response)) {
      const char* attribute = ippGetName(a);
      if (ippGetGroupTag(a) != IPP_TAG_JOB || attribute == nullptr) {
        end_of_job();
        continue;
      }
      const std::string_view what = attribute;
      if (what == "job-id") {
        ++jobs;
        id = ippGetInteger(a, 0);
      } else if (what == "job-state") {
        state = ippGetInteger(a, 0);
      } else if (what == "job-name") {
        const char* text = ippGetString(a, 0, nullptr);
        title = text ? text : "";
      } else if (what == "job-printer-uri") {
        const char* text = ippGetString(a, 0, nullptr);
        uri = text ? text : "";
      }
    }
    if (!found) end_of_job();
    ippDelete(response);
    if (found) return found;
    if (jobs == 0) break;
  }
  // Asked one by one, newest first: the job looked for is one of the last.
  int asked = 0;
  for (auto job = unnamed.rbegin(); job != unnamed.rend() && asked < kMostUnnamed; ++job, ++asked) {
    auto named = job_name_of(job->number);
    if (!named) return std::unexpected(std::move(named.error()));
    if (*named == name) return *job;
  }
  return std::nullopt;
}

}  // namespace quillmar::print
