// HTTPS GET for the updater, on libcurl. Certificates are always checked against the
// system trust store (or, for tests, against one extra CA file); only https is spoken,
// redirects included.
//
// Thread contract: every function may be called from any thread; http_get blocks until
// the whole answer is read, so call it from the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace quillmar::updates {

struct HttpOptions {
  std::string user_agent;
  std::filesystem::path ca_file;  // empty: the system trust store
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Errors carry libcurl's text for the failure.
std::expected<HttpResponse, Error> http_get(const std::string& url, std::string_view accept,
                                            const HttpOptions& options);

// The lower-case scheme of an absolute URL ("https"); libcurl's URL text on failure.
std::expected<std::string, std::string> url_scheme(const std::string& url);

}  // namespace quillmar::updates
