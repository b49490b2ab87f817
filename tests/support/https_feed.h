// A local HTTPS update feed for tests: a test CA and a server certificate for 127.0.0.1
// made with openssl, and tests/support/https_feed.py serving a folder on a free port of
// 127.0.0.1. The server runs until the object is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::test_support {

class HttpsFeed {
 public:
  struct Options {
    int port = 0;          // 0: a free one
    std::string dns_name;  // also named by the certificate, beside 127.0.0.1
  };
  // Keeps its certificates in dir/tls and serves dir/www.
  explicit HttpsFeed(const std::filesystem::path& dir) : HttpsFeed(dir, Options{}) {}
  HttpsFeed(const std::filesystem::path& dir, const Options& options);
  ~HttpsFeed();
  HttpsFeed(const HttpsFeed&) = delete;
  HttpsFeed& operator=(const HttpsFeed&) = delete;

  // "https://127.0.0.1:<port>/<path>"
  std::string url(std::string_view path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void put(std::string_view path, std::string_view body) const;
  // Answers `path` with `status` and an empty body.
  void put_status(std::string_view path, int status) const;
  // Answers `path` with the first `bytes` of its body (none at all: -1), then keeps the
  // connection open and silent until the feed stops.
  void stall(std::string_view path, int bytes) const;
  // Answers `path` with its body one byte every `pause`, whatever the client's patience.
  void trickle(std::string_view path, std::chrono::milliseconds pause) const;
  // Answers `path` without a Content-Length, ending the body by closing.
  void without_length(std::string_view path) const;
  // One "path<TAB>Accept<TAB>User-Agent" line per request so far.
  std::vector<std::string> requests() const;
  // Waits until there are at least `count` requests; false after the timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Ends the server now; open connections are closed.
  void stop();

 private:
  std::filesystem::path www_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmar::test_support
