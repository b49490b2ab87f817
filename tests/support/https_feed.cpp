/*
 * Makes a throwaway CA and server certificate with openssl, starts the Python server as a child
 * process and waits until its port file appears. From then on the object works through files in
 * the www folder: bodies and marker files go in, and the request log is read back from it. pid_ is
 * above 0 just while there is a child to end, which lets stop() be called early and again by the
 * destructor.
 */
#include "support/https_feed.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillmar::test_support {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  // What the program printed goes into the exception, so a failed setup shows its cause in the
  // test's own output.
  if (run_program(argv, &output) != 0) throw std::runtime_error("openssl failed: " + output);
}

}  // namespace

HttpsFeed::HttpsFeed(const fs::path& dir, const Options& options)
    : www_(dir / "www"), ca_file_(dir / "tls/ca.crt") {
  const fs::path tls = dir / "tls";
  fs::create_directories(tls);
  fs::create_directories(www_);
  const std::string ca_key = (tls / "ca.key").string(), key = (tls / "server.key").string(),
                    csr = (tls / "server.csr").string(), cert = (tls / "server.crt").string(),
                    ext = (tls / "server.ext").string();
  // The CA must exist first, because its key and certificate sign the server's request further
  // down.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca_key, "-out", ca_file_.string(), "-days", "2", "-subj",
           "/CN=Quillmar Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1" +
                 (options.dns_name.empty() ? "" : ",DNS:" + options.dns_name) + "\n");
  // The extensions come from the file given by -extfile, not from the request. -CAcreateserial is
  // needed because a new CA has no serial number file yet.
  openssl({"x509", "-req", "-in", csr, "-CA", ca_file_.string(), "-CAkey", ca_key,
           "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});

  const fs::path port_file = tls / "port";
  const std::string script = std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/https_feed.py";
  std::vector<std::string> argv = {"python3",
                                   script,
                                   www_.string(),
                                   cert,
                                   key,
                                   port_file.string(),
                                   std::to_string(options.port)};
  // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn. The
  // null pointer marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawnp returns an error number rather than -1 with errno, hence the comparison with 0.
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start python3");
  }
  // The server writes the port once it listens; it ends at once when it cannot bind.
  bool ended = false;
  // At most 200 rounds of 50 ms, about 10 seconds, cut short once the file exists or the child has
  // ended.
  for (int i = 0; i < 200 && !fs::exists(port_file) && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // WNOHANG gives 0 while the child runs. When it gives the pid, the child has been reaped.
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
  }
  // A reaped pid may be given to another process, so it must be forgotten before stop() could
  // signal it.
  if (ended) pid_ = -1;
  if (!fs::exists(port_file)) {
    // A constructor that throws gets no destructor call, so a child still running has to be ended
    // here.
    stop();
    throw std::runtime_error(
        "the HTTPS feed could not listen on 127.0.0.1:" +
        (options.port == 0 ? std::string("<a free port>") : std::to_string(options.port)) +
        (options.port == 0 ? "" : " (is another program using that port?)"));
  }
  port_ = std::stoi(read_file(port_file));
}

HttpsFeed::~HttpsFeed() { stop(); }

void HttpsFeed::stop() {
  // The test also keeps -1 away from kill, which would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waits until the child is gone and reaps it, so no zombie is left. A signal that interrupts
    // the wait only repeats it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string HttpsFeed::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void HttpsFeed::put(std::string_view path, std::string_view body) const {
  // The path must be relative, since joining an absolute one would drop www_. For "a/b.json" this
  // makes www/a; folders that exist already are fine.
  fs::create_directories((www_ / path).parent_path());
  write_file(www_ / path, std::string(body));
}

void HttpsFeed::put_status(std::string_view path, int status) const {
  fs::create_directories((www_ / path).parent_path());
  // A status of 404 for "latest.json" becomes the file latest.json.status with the text "404".
  write_file(www_ / (std::string(path) + ".status"), std::to_string(status));
}

void HttpsFeed::stall(std::string_view path, int bytes) const {
  fs::create_directories((www_ / path).parent_path());
  // Only the marker is written here; the body to be cut short needs its own put().
  write_file(www_ / (std::string(path) + ".stall"), std::to_string(bytes));
}

void HttpsFeed::trickle(std::string_view path, std::chrono::milliseconds pause) const {
  fs::create_directories((www_ / path).parent_path());
  // The number is in milliseconds whatever unit the caller used: a pause of 2 s is written as
  // "2000".
  write_file(www_ / (std::string(path) + ".trickle"), std::to_string(pause.count()));
}

void HttpsFeed::without_length(std::string_view path) const {
  fs::create_directories((www_ / path).parent_path());
  write_file(www_ / (std::string(path) + ".nolength"), "");
}

bool HttpsFeed::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is counted before the clock is checked, so even a timeout of zero gets one look. The
  // count covers the whole log, not just requests since the last call.
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> HttpsFeed::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(www_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillmar::test_support
