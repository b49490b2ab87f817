#include "print/job_status.h"

#include <cups/cups.h>

#include "base/utf8.h"

namespace quillmar::print {

std::string job_state_name(int ipp_job_state) {
  switch (ipp_job_state) {
    case IPP_JSTATE_PENDING: return "pending";
    case IPP_JSTATE_HELD: return "held";
    case IPP_JSTATE_PROCESSING: return "processing";
    case IPP_JSTATE_STOPPED: return "stopped";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    case IPP_JSTATE_COMPLETED: return "completed";
    default: return "unknown";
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
    if (ipp_attribute_t* reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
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

std::expected<std::optional<JobRef>, std::string> find_job_named(std::string_view name) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 1, CUPS_WHICHJOBS_ALL);
  if (count < 0 || (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)) {
    return std::unexpected("could not ask the print service about an earlier attempt: " +
                           std::string(cupsLastErrorString()));
  }
  std::optional<JobRef> found;
  for (int i = 0; i < count && !found; ++i) {
    // A cancelled job printed nothing (a submission that failed midway cancels its job).
    const bool live = jobs[i].state != IPP_JSTATE_CANCELED && jobs[i].state != IPP_JSTATE_ABORTED;
    if (live && jobs[i].title != nullptr && jobs[i].dest != nullptr && name == jobs[i].title) {
      found = JobRef{jobs[i].dest, jobs[i].id};
    }
  }
  cupsFreeJobs(count, jobs);
  return found;
}

}  // namespace quillmar::print
