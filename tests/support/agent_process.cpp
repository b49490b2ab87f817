#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillmar::testing {

bool port_accepts(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

AgentProcess::AgentProcess(std::filesystem::path home, std::map<std::string, std::string> env)
    : home_(std::move(home)), env_(std::move(env)), stderr_path_(home_ / "agent-stderr.txt") {}

AgentProcess::~AgentProcess() {
  if (running()) stop();
}

std::filesystem::path AgentProcess::data_dir() const {
  return home_ / ".local" / "share" / build::kAppId;
}

void AgentProcess::start(std::optional<std::string> wait_for_line) {
  std::filesystem::create_directories(home_);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    env.erase(name);
  }
  env["HOME"] = home_.string();
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = QUILLMAR_AGENT_BINARY;
  char* argv[] = {binary.data(), nullptr};

  // Another agent (an earlier test's, or another checkout's) may still hold the port.
  for (int i = 0; i < 600 && port_accepts(47777); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::filesystem::remove(stderr_path_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for_line ? stderr_text().find(*wait_for_line) != std::string::npos
                      : port_accepts(47777)) {
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("agent exited early: " + stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("agent did not start: " + stderr_text());
}

int AgentProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string AgentProcess::stderr_text() const { return read_file(stderr_path_); }

bool AgentProcess::wait_for_stderr(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (stderr_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace quillmar::testing
