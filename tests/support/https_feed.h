// A local HTTPS update feed for tests: a test CA and a server certificate for 127.0.0.1
// made with openssl, and tests/support/https_feed.py serving a folder on a free port of
// 127.0.0.1. The server runs until the object is destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {

class HttpsFeed {
 public:
  // Keeps its certificates in dir/tls and serves dir/www.
  explicit HttpsFeed(const std::filesystem::path& dir);
  ~HttpsFeed();
  HttpsFeed(const HttpsFeed&) = delete;
  HttpsFeed& operator=(const HttpsFeed&) = delete;

  // "https://127.0.0.1:<port>/<path>"
  std::string url(std::string_view path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void put(std::string_view path, std::string_view body) const;
  // Answers `path` with `status` and an empty body.
  void put_status(std::string_view path, int status) const;
  // One "path<TAB>Accept<TAB>User-Agent" line per request so far.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path www_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmar::testing
