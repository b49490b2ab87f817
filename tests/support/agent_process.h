// Starts the real quillmar_agent with private HOME and XDG folders, and talks to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillmar::testing {

class AgentProcess {
 public:
  // home: the private home folder; env: extra variables (CUPS_SERVER, TMPDIR, PATH...).
  AgentProcess(std::filesystem::path home, std::map<std::string, std::string> env = {});
  ~AgentProcess();  // stops the agent if it still runs

  // Starts the agent and waits until 127.0.0.1:47777 accepts connections, or until
  // its standard error shows a line containing wait_for_line (when given).
  void start(std::optional<std::string> wait_for_line = std::nullopt);
  // SIGTERM, then waits; returns the wait status.
  int stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  // Waits until standard error holds `needle` (or the timeout passes).
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::filesystem::path data_dir() const;  // where pairing.json lives

 private:
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);

}  // namespace quillmar::testing
