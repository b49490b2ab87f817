/*
 * Launches the agent as a child process in a private home and follows it through its port, its
 * standard error file and its wait status. spawn() does the fork and exec for both start() and
 * launch_again(), but only start() records the child in pid_. That field stays positive until
 * start(), wait_for_exit() or stop() has reaped the child, then goes back to -1 so that no pid is
 * signalled or waited for twice. Wrapper, user and environment are read at spawn time, so they
 * must be set before the launch they are meant for.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/built_in.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillmar::test_support {

std::unique_ptr<AgentProcess> start_printing_agent(
    const std::filesystem::path& home, const std::string& cups_server,
    const std::filesystem::path& tmpdir, const std::string& path,
    const std::function<void(AgentProcess&)>& before_start) {
  auto agent = std::make_unique<AgentProcess>(
      home, std::map<std::string, std::string>{
                {"CUPS_SERVER", cups_server}, {"TMPDIR", tmpdir.string()}, {"PATH", path}});
  std::filesystem::create_directories(agent->data_dir());
  write_file(agent->data_dir() / "pairing.json",
             std::string(R"({"code":")") + kPairedCode + R"(","paired":true})");
  // Runs after pairing.json is written, so the callback can replace that file too.
  if (before_start) before_start(*agent);
  agent->start();
  return agent;
}

std::string system_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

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

std::filesystem::path AgentProcess::runtime_dir() const { return home_ / "run"; }

std::filesystem::path AgentProcess::data_dir() const {
  return home_ / ".local" / "share" / config::built_in().identifier;
}

pid_t AgentProcess::spawn(const std::filesystem::path& stderr_path,
                          const std::vector<std::string>& args) const {
  std::filesystem::create_directories(home_);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    env.erase(name);
  }
  env["HOME"] = home_.string();
  // A runtime folder of its own, so the single-instance socket meets no other agent.
  std::filesystem::create_directories(runtime_dir());
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
  if (uid_) {
    ::lchown(home_.c_str(), *uid_, *uid_);
    ::lchown(runtime_dir().c_str(), *uid_, *uid_);
  }
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  // Applied last, so a caller's variable wins over the inherited ones, over HOME and
  // XDG_RUNTIME_DIR above, and over the names just erased.
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv only point into these strings, so the string vectors must be complete before the
  // pointers are taken and must live until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = wrapper_;
  arg_strings.push_back(binary_.string());
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Text left by an earlier launch would otherwise satisfy a wait for a line before the new
  // process has written anything.
  std::filesystem::remove(stderr_path);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the user changes below; the descriptor stays usable afterwards even though the
    // file belongs to the original user.
    int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // Nothing else the test process holds (or its own runner left open) reaches the agent:
    // it starts with the descriptors a desktop launch gives it.
    ::close_range(3, ~0U, 0);
    // Groups go first and the user id last: once root is given up, the process may no longer
    // change its groups.
    if (uid_ && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid_, *uid_, *uid_) != 0 ||
                 ::setresuid(*uid_, *uid_, *uid_) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> AgentProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    // The result is the raw wait status, not the exit code: exit(3) arrives as 768, so callers
    // need WIFEXITED and WEXITSTATUS.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<AgentProcess::Finished> AgentProcess::launch_again(
    std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  auto stderr_path = home_ / "again-stderr.txt";
  auto begin = std::chrono::steady_clock::now();
  // The pid stays local and standard error has its own file, so the agent held in pid_ and its
  // output are left alone.
  pid_t pid = spawn(stderr_path, args);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return Finished{status, read_file(stderr_path),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)};
    }
    if (std::chrono::steady_clock::now() - begin >= timeout) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t AgentProcess::agent_pid() const {
  if (wrapper_.empty() || pid_ <= 0) return pid_;
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
  // Stays -1 when the file cannot be opened or lists no child; otherwise the first pid listed is
  // taken.
  pid_t child = -1;
  children >> child;
  return child;
}

void AgentProcess::start(std::optional<std::string> wait_for_line) {
  // Another agent (an earlier test's, or another checkout's) may still hold the port.
  for (int i = 0; !wait_for_line && i < 600 && port_accepts(47777); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = spawn(stderr_path_, {});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for_line ? stderr_text().find(*wait_for_line) != std::string::npos
                      : port_accepts(47777)) {
      return;
    }
    int status = 0;
    // Notices an early death at once instead of using up the 15 seconds. On a timeout pid_ stays
    // set, so the destructor still stops the child.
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
  int status = 0;
  // The child is reaped here if it has already ended; otherwise the wait after SIGTERM has no time
  // limit. With a wrapper, the signal goes to the wrapper.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // It ended by itself: a crash or a sanitizer report; show why.
    std::fprintf(stderr, "agent ended before it was stopped (status %d):\n%s\n", status,
                 stderr_text().c_str());
  } else {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return status;
}

std::string AgentProcess::stderr_text() const { return read_file(stderr_path_); }

bool AgentProcess::wait_for_stderr(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The text is checked before the clock, so even a zero timeout looks once.
  do {
    if (stderr_text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace quillmar::test_support
