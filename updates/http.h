// HTTPS GET for the updater, on libcurl. Certificates are always checked against the
// system trust store (or, for tests, against one extra CA file); only https is spoken,
// redirects included. Every transfer is bounded: a feed that accepts and never answers,
// or a connection that dies silently (a laptop put to sleep), ends the request with
// libcurl's text instead of holding its thread for ever, and one that trickles just fast
// enough ends at its overall time limit.
//
// Thread contract: every function may be called from any thread; http_get blocks until
// the whole answer is read (each request bounded), so the agent calls it only on the update
// thread (Runtime::background), never on a network worker or the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updates/error.h"

namespace quillmar::updates {

// Until the connection, TLS included, is up.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Slower than kLowSpeedBytes per second for kLowSpeedTime ends the transfer.
inline constexpr long kLowSpeedBytes = 1;
inline constexpr std::chrono::seconds kLowSpeedTime{60};
// The longest a whole transfer may take: 512 MiB at 300 KiB/s.
inline constexpr std::chrono::seconds kTransferTime{30 * 60};
// TCP keep-alive probes on an idle connection, so that a dead peer is noticed.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
// The largest body read: a manifest, a package.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::seconds low_speed_time = kLowSpeedTime;  // whole seconds, at least 1
  std::size_t max_body = kMaxPackageBytes;  // a larger body fails as libcurl's own cap does
  std::chrono::seconds transfer_time = kTransferTime;  // from the start to the last byte
};

struct HttpOptions {
  std::string user_agent;
  std::filesystem::path ca_file;  // empty: the system trust store
  HttpLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Errors carry libcurl's text for the failure; a body over limits.max_body ends the
// transfer with "Maximum file size exceeded", whether or not its length was announced,
// and one past limits.transfer_time with "The transfer took longer than N seconds".
std::expected<HttpResponse, Error> http_get(const std::string& url, std::string_view accept,
                                            const HttpOptions& options);

// The same, with the body written to `fd` at its current offset instead of held in
// memory; the response's body stays empty. The caller owns `fd`.
std::expected<HttpResponse, Error> http_get_to_file(const std::string& url, std::string_view accept,
                                                    const HttpOptions& options, int fd);

// The lower-case scheme of an absolute URL ("https"); libcurl's URL text on failure.
std::expected<std::string, std::string> url_scheme(const std::string& url);

}  // namespace quillmar::updates
