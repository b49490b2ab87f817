#include "print/submission.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "print/print_error.h"
#include "print/temp_dir.h"

namespace quillmar::print {
namespace {

// The FIFO's capacity: documents larger than this go through it.
constexpr std::size_t kPipeSize = 1 << 20;
// Documents up to this size go to a queue of the scheduler from memory.
constexpr std::size_t kInMemory = kPipeSize;

std::string submission_path_prefix() { return temp_dir() + "/" + std::string(kSubmissionPrefix); }

// The driver error text when CUPS does not take the job.
std::unexpected<std::string> cups_refused() {
  return std::unexpected(print_error(PrintFault::kDriverRefused));
}

// Removes a submission path when it goes out of scope.
struct Unlinker {
  std::string path;
  ~Unlinker() { ::unlink(path.c_str()); }
};

// One Print-Job request carries the attributes and the document in a single exchange
// with the scheduler; cupsPrintFile takes four (it looks the queue up, asks for its
// capabilities, creates the job, then sends the document), which is most of a small
// label's time. The job gets what cupsPrintFile would give it: the same title, document
// name, format and options. Null when the queue has no URI.
ipp_t* print_job_request(const std::string& queue, const std::string& path,
                         const std::string& title, cups_option_t* list, int count, bool raw,
                         const JobOptions& geometry) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                       "/printers/%s", queue.c_str()) < HTTP_URI_STATUS_OK) {
    return nullptr;
  }
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  const std::size_t slash = path.rfind('/');
  const std::string document_name = slash == std::string::npos ? path : path.substr(slash + 1);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr,
               document_name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO);
  cupsEncodeOptions2(request, count, list, IPP_TAG_JOB);
  // Added as attributes, not parsed from option text.
  if (geometry.scaling) {
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-scaling", nullptr,
                 std::string(scaling_keyword(*geometry.scaling)).c_str());
  }
  if (geometry.orientation) {
    ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested",
                  static_cast<int>(*geometry.orientation));
  }
  return request;
}

// The job id of a Print-Job response (freed here); 0 when there is none or it failed.
int job_of(ipp_t* response) {
  int job = 0;
  if (response != nullptr && cupsLastError() < IPP_STATUS_REDIRECTION_OTHER_SITE) {
    if (ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
      job = ippGetInteger(id, 0);
    }
  }
  ippDelete(response);
  return job;
}

// The job id of the request (made for Print-Job) turned into a Create-Job, with the file
// sent as its document `documents` times, the last one marked as such; 0 when CUPS did not
// take all of them, and the job is then cancelled: part of a job must not print.
int create_job_with_documents(ipp_t* request, const std::string& resource, const std::string& path,
                              int documents, bool raw) {
  ippSetOperation(request, IPP_OP_CREATE_JOB);
  const std::string uri =
      ippGetString(ippFindAttribute(request, "printer-uri", IPP_TAG_URI), 0, nullptr);
  ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
  if (format != nullptr) ippDeleteAttribute(request, format);
  const int job = job_of(cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource.c_str()));
  if (job <= 0) return 0;
  for (int i = 0; i < documents; ++i) {
    ipp_t* send = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO);
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", i + 1 == documents);
    ipp_t* sent = cupsDoFileRequest(CUPS_HTTP_DEFAULT, send, resource.c_str(), path.c_str());
    const bool taken = sent != nullptr && cupsLastError() < IPP_STATUS_REDIRECTION_OTHER_SITE;
    ippDelete(sent);
    if (!taken) {
      ::cupsCancelJob2(CUPS_HTTP_DEFAULT, nullptr, job, 0);
      return 0;
    }
  }
  return job;
}

// The document is read to its end with read(2), so a FIFO goes in chunks.
int print_job(const std::string& queue, const std::string& path, const std::string& title,
              cups_option_t* list, int count, bool raw, const JobOptions& geometry) {
  ipp_t* request = print_job_request(queue, path, title, list, count, raw, geometry);
  if (request == nullptr) return 0;
  const std::string resource = "/printers/" + queue;
  const int documents = geometry.documents.value_or(1);
  if (documents > 1) return create_job_with_documents(request, resource, path, documents, raw);
  // Takes the request and frees it.
  return job_of(cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, resource.c_str(), path.c_str()));
}

// The same request with the document decoded a piece at a time straight into the
// connection: no file is written or read back. Retried, as cupsDoFileRequest retries, when
// the scheduler asked for authentication (cupsGetResponse has answered it) or was busy.
int print_job_from_memory(const std::string& queue, const std::string& name,
                          const std::string& title, cups_option_t* list, int count,
                          const Document& document, const JobOptions& geometry) {
  ipp_t* request = print_job_request(queue, name, title, list, count, document.raw, geometry);
  if (request == nullptr) return 0;
  const std::string resource = "/printers/" + queue;
  // The HTTP body: the request's attributes, then the document.
  const std::size_t length = ippLength(request) + decoded_size(document);
  ipp_t* response = nullptr;
  for (int attempt = 0; attempt < 3 && response == nullptr; ++attempt) {
    http_status_t status = cupsSendRequest(CUPS_HTTP_DEFAULT, request, resource.c_str(), length);
    if (status == HTTP_STATUS_CONTINUE && ippGetState(request) == IPP_STATE_DATA) {
      auto sent =
          decode_in_pieces(document, [&](std::string_view piece) -> std::expected<void, int> {
            status = cupsWriteRequestData(CUPS_HTTP_DEFAULT, piece.data(), piece.size());
            if (status != HTTP_STATUS_CONTINUE) return std::unexpected(EPIPE);
            return {};
          });
      if (!sent) break;
    }
    if (status != HTTP_STATUS_CONTINUE && status != HTTP_STATUS_OK) break;
    response = cupsGetResponse(CUPS_HTTP_DEFAULT, resource.c_str());
    if (response != nullptr && cupsLastError() == IPP_STATUS_ERROR_BUSY) {
      ippDelete(response);
      response = nullptr;
      ::usleep(100'000);
      continue;
    }
    // Null after a 401: cupsGetResponse has authenticated, and the request goes again.
    if (response == nullptr && cupsLastError() != IPP_STATUS_ERROR_NOT_AUTHORIZED) break;
  }
  ippDelete(request);
  return job_of(response);
}

// The title and document name a document sent from memory gets: the submission file's
// path it would have had, so that a job looks the same however it went.
std::string memory_submission_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  // The name is a title only: should getrandom fail, any suffix will do.
  [[maybe_unused]] const ssize_t got = ::getrandom(random, sizeof random, 0);
  std::string path = submission_path_prefix();
  for (unsigned char r : random) path += kChars[r % (sizeof kChars - 1)];
  return path;
}

// The job's options as a libcups option list, freed with it.
class OptionList {
 public:
  OptionList(const PrintDestination& destination, const Document& document,
             const JobOptions& options) {
    for (const auto& [name, value] : cups_options(document, options)) {
      count_ = cupsAddOption(name.c_str(), value.c_str(), count_, &list_);
    }
    if (!destination.scheduler_queue) {
      // cupsPrintFile takes options only; their values here are our own keywords and numbers.
      for (const auto& [name, value] : geometry_options(options)) {
        count_ = cupsAddOption(name.c_str(), value.c_str(), count_, &list_);
      }
    }
  }
  OptionList(const OptionList&) = delete;
  OptionList& operator=(const OptionList&) = delete;
  ~OptionList() { cupsFreeOptions(count_, list_); }
  cups_option_t* list() const { return list_; }
  int count() const { return count_; }

 private:
  int count_ = 0;
  cups_option_t* list_ = nullptr;
};

// A job id above zero when CUPS has taken the file at path (and, for a FIFO, read it to
// its end). A printer that has no queue yet goes through cupsPrintFile, which makes one.
int print_file(const PrintDestination& destination, const std::string& path,
               const Document& document, const JobOptions& options) {
  const OptionList list(destination, document, options);
  const std::string& queue = destination.queue_name;
  const std::string& title = options.name.value_or(path);
  if (destination.scheduler_queue) {
    return print_job(queue, path, title, list.list(), list.count(), document.raw, options);
  }
  // The same file once for each document the job carries.
  std::vector<const char*> files(static_cast<std::size_t>(options.documents.value_or(1)),
                                 path.c_str());
  return cupsPrintFiles(queue.c_str(), static_cast<int>(files.size()), files.data(), title.c_str(),
                        list.count(), list.list());
}

// A document that fits in memory comfortably, to a queue of the scheduler: no file. When
// CUPS refuses it, the fallback writes its own file.
std::expected<int, std::string> submit_from_memory(const PrintDestination& destination,
                                                   const Document& document,
                                                   const JobOptions& options) {
  const OptionList list(destination, document, options);
  const std::string name = memory_submission_name();
  const int job = print_job_from_memory(destination.queue_name, name, options.name.value_or(name),
                                        list.list(), list.count(), document, options);
  if (job <= 0) return cups_refused();
  return job;
}

// The file stays with the prepared document when CUPS refuses it, for the fallback.
std::expected<int, std::string> submit_through_file(const PrintDestination& destination,
                                                    PreparedDocument& prepared,
                                                    const JobOptions& options) {
  auto path = prepared.file(kSubmissionPrefix);
  if (!path) return std::unexpected(std::move(path.error()));
  const int job = print_file(destination, *path, prepared.document(), options);
  if (job <= 0) return cups_refused();
  prepared.remove_file();
  return job;
}

// The FIFO way. Why it always ends:
//   - We hold the FIFO open for reading and writing, so CUPS's open never waits for a
//     writer, and our end is non-blocking, so a CUPS that stops reading can never leave
//     the feeder stuck in write(): it naps, and gives up once the submission has returned.
//   - The feeder closing our end is CUPS's end of file. That must not happen before CUPS
//     has opened the FIFO, or the pipe and its contents go with our end: hence only
//     documents larger than the pipe, which cannot all be written before CUPS reads.
//   - A feeder that fails after CUPS has a job leaves CUPS a short document: that job is
//     cancelled.

// Makes a FIFO under a fresh random name, as mkstemp does for files.
std::expected<std::string, int> make_fifo() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(EAGAIN);
    std::string path = submission_path_prefix();
    for (unsigned char r : random) path += kChars[r % (sizeof kChars - 1)];
    if (::mkfifo(path.c_str(), 0600) == 0) return path;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Decodes the document into the FIFO's non-blocking end as CUPS makes room, then closes
// the end. Gives up with ECANCELED once `stop` is readable (the submission has returned).
std::expected<void, int> feed_fifo(UniqueFd end, int stop, const Document& document) {
  return decode_in_pieces(document, [&](std::string_view rest) -> std::expected<void, int> {
    while (!rest.empty()) {
      const ssize_t written = ::write(end.get(), rest.data(), rest.size());
      if (written > 0) {
        rest.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(errno);
      // The pipe is full. Waiting for POLLOUT would wake us for every 4 KiB that CUPS
      // reads; a 1 ms nap lets a few hundred KiB of room build up, well within the pipe.
      pollfd wait[1] = {{stop, POLLIN, 0}};
      if (::poll(wait, 1, 1) < 0 && errno != EINTR) return std::unexpected(errno);
      if (wait[0].revents != 0) return std::unexpected(ECANCELED);
    }
    return {};
  });
}

// Nothing when the FIFO way does not apply: a document no larger than the pipe, or no
// FIFO or thread to be had (a file system without FIFOs, say).
std::optional<std::expected<int, std::string>> submit_through_fifo(
    const PrintDestination& destination, const Document& document, const JobOptions& options) {
  // F_SETPIPE_SZ below gives the pipe kPipeSize or leaves it at its smaller default.
  if (decoded_size(document) <= kPipeSize) return std::nullopt;
  auto path = make_fifo();
  if (!path) return std::nullopt;
  const Unlinker unlinker{*path};
  UniqueFd end(::open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!end || !stop) return std::nullopt;
  // Fewer wake-ups with a larger pipe; the default one works too.
  ::fcntl(end.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));

  std::expected<void, int> fed;
  std::jthread feeder;
  try {
    feeder = std::jthread([&fed, end = std::move(end), stop = stop.get(), &document]() mutable {
      fed = feed_fifo(std::move(end), stop, document);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const int job_id = print_file(destination, *path, document, options);
  const std::uint64_t one = 1;
  while (::write(stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  feeder.join();

  if (job_id > 0) {
    if (fed) return std::expected<int, std::string>{job_id};
    ::cupsCancelJob(destination.queue_name.c_str(), job_id);
    return std::unexpected(os_error_text(fed.error()));
  }
  if (fed || fed.error() == ECANCELED) return cups_refused();
  return std::unexpected(os_error_text(fed.error()));
}

}  // namespace

bool refused_for_missing_queue(const std::string& driver_error) {
  return driver_error == print_error(PrintFault::kDriverRefused) &&
         cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
}

std::vector<std::pair<std::string, std::string>> cups_options(const Document& document,
                                                              const JobOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  if (options.copies) out.emplace_back("copies", std::to_string(*options.copies));
  if (options.media) out.emplace_back("media", *options.media);
  // libcups sends such a job as application/vnd.cups-raw: no filter touches it.
  if (document.raw) out.emplace_back("raw", "true");
  return out;
}

std::vector<std::pair<std::string, std::string>> geometry_options(const JobOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  if (options.scaling) out.emplace_back("print-scaling", scaling_keyword(*options.scaling));
  if (options.orientation) {
    out.emplace_back("orientation-requested",
                     std::to_string(static_cast<int>(*options.orientation)));
  }
  return out;
}

std::expected<int, std::string> submit_to_cups(const PrintDestination& destination,
                                               PreparedDocument& prepared,
                                               const JobOptions& options) {
  // A job of several documents reads its file again for each.
  if (options.documents.value_or(1) > 1) {
    return submit_through_file(destination, prepared, options);
  }
  if (auto through_fifo = submit_through_fifo(destination, prepared.document(), options)) {
    return std::move(*through_fifo);
  }
  if (destination.scheduler_queue && decoded_size(prepared.document()) <= kInMemory) {
    return submit_from_memory(destination, prepared.document(), options);
  }
  return submit_through_file(destination, prepared, options);
}

}  // namespace quillmar::print
