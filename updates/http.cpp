/*
 * Fetches HTTPS URLs with libcurl, either into memory or into a descriptor the caller has opened,
 * and extracts a URL's scheme. Both kinds of fetch run through perform, which makes a new handle
 * for each call and gives libcurl two callbacks, one storing the body and one bounding the total
 * time. A callback that stops the transfer leaves its cause in a struct on perform's stack, since
 * libcurl's own result code would only say that a callback gave up. An HTTP error status still
 * counts as a response, so callers must look at the status themselves.
 */
#include "updates/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/os_error.h"

namespace quillmar::updates {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Where the body goes: into `bytes`, or written to `fd` when that is set.
struct Body {
  std::size_t max = 0;
  // Counts accepted bytes in both modes, so the limit also holds for a file, where `bytes` stays
  // empty.
  std::size_t size = 0;
  std::string bytes;
  int fd = -1;
  bool too_large = false;
  int write_error = 0;
};

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // `size` never exceeds `max`, so the subtraction cannot wrap as a sum could. With max 100 and
  // size 90, a block of 10 is taken; one of 11 is refused whole.
  if (n > body->max - body->size) {
    body->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  if (body->fd < 0) {
    body->bytes.append(data, n);
  } else {
    // write may take only part of a block: if 10 of 16 bytes go out, the next round offers the
    // remaining 6. A failure midway leaves the earlier bytes in the file.
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(body->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        body->write_error = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  body->size += n;
  return n;
}

struct Deadline {
  Clock::time_point end;
  bool passed = false;
};

// libcurl calls this at least once a second while the transfer lasts, connecting included.
int check_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* deadline = static_cast<Deadline*>(user);
  if (Clock::now() < deadline->end) return 0;
  deadline->passed = true;
  return 1;  // libcurl ends the transfer
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::expected<HttpResponse, Error> perform(const std::string& url, std::string_view accept,
                                           const HttpOptions& options, int fd) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error{curl_easy_strerror(CURLE_FAILED_INIT)});
  const std::string accept_header = "Accept: " + std::string(accept);
  // libcurl keeps a pointer to this list instead of copying it, so it must outlive the transfer.
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, accept_header.c_str()));

  HttpResponse response;
  Body body;
  body.max = options.limits.max_body;
  body.fd = fd;
  Deadline deadline{Clock::now() + options.limits.transfer_time};
  // Starts empty so that an error without a detailed message can be told apart below.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https too, so a server cannot move the transfer to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // Refuses early when the server announces too long a body; take_body still counts, because the
  // length may not be announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.max));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  // Zero would switch the low-speed check off, hence at least 1.
  curl_easy_setopt(
      c, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::max<std::int64_t>(1, options.limits.low_speed_time.count())));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));

  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_deadline);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &deadline);
  // libcurl calls check_deadline only while progress reporting is on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  // The callbacks' marks are read before `rc`, which would hide the real cause.
  if (body.too_large) return std::unexpected(Error{curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)});
  if (body.write_error != 0) {
    return std::unexpected(Error{"cannot store the download: " + os_error_text(body.write_error)});
  }
  if (deadline.passed) {
    return std::unexpected(Error{"The transfer took longer than " +
                                 std::to_string(options.limits.transfer_time.count()) +
                                 " seconds"});
  }
  if (rc != CURLE_OK) {
    return std::unexpected(Error{error_buffer[0] ? error_buffer : curl_easy_strerror(rc)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace

std::expected<HttpResponse, Error> http_get(const std::string& url, std::string_view accept,
                                            const HttpOptions& options) {
  return perform(url, accept, options, -1);
}

// The response's body stays empty here, and the descriptor remains the caller's to close.
std::expected<HttpResponse, Error> http_get_to_file(const std::string& url, std::string_view accept,
                                                    const HttpOptions& options, int fd) {
  return perform(url, accept, options, fd);
}

std::expected<std::string, std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // The flag lets schemes libcurl cannot transfer parse as well, so the caller learns their name
  // instead of getting an error.
  if (CURLUcode rc =
          curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  std::string out(scheme);
  // libcurl allocated the string, so curl_free must release it, after the copy.
  curl_free(scheme);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace quillmar::updates
