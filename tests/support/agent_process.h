// Starts the real quillmar_agent with private HOME and XDG folders, and talks to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test_support {

class AgentProcess {
 public:
  // home: the private home folder; env: extra variables (CUPS_SERVER, TMPDIR, PATH...).
  // DISPLAY and WAYLAND_DISPLAY are dropped unless env sets them, so the agent runs
  // headless by default.
  AgentProcess(std::filesystem::path home, std::map<std::string, std::string> env = {});
  ~AgentProcess();  // stops the agent if it still runs

  // Sets a variable for the launches from now on (a second launch's own, say).
  void set_env(const std::string& name, std::string value) { env_[name] = std::move(value); }
  // Runs this program instead of the agent of the build (an installed copy, say).
  void set_binary(std::filesystem::path binary) { binary_ = std::move(binary); }
  // Runs the agent under a program (strace and its arguments, say): pid() is then the
  // wrapper's, agent_pid() the agent's.
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // The wrapper's child, or pid() without a wrapper; -1 when there is none.
  pid_t agent_pid() const;
  // Runs the agent as this user (needs root); its home and runtime folder become that
  // user's. An agent installed for a user runs as that user, as at a desktop login.
  void set_user(uid_t uid) { uid_ = uid; }

  // Starts the agent and waits until 127.0.0.1:47777 accepts connections, or until
  // its standard error shows a line containing wait_for_line (when given). Without a line, an
  // agent that still holds the port (an earlier test's) is given time to go first; with one,
  // the port may be held on purpose and the agent starts at once.
  void start(std::optional<std::string> wait_for_line = std::nullopt);
  // SIGTERM, then waits; returns the wait status.
  int stop();
  // Waits for the agent to end by itself; its wait status, or nothing after the timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Starts the program once more with the same home and environment and waits for that
  // launch to end: its wait status, standard error and run time, or nothing when it was
  // still running after timeout (it is then killed).
  struct Finished {
    int status;
    std::string stderr_text;
    std::chrono::milliseconds took;
  };
  std::optional<Finished> launch_again(std::vector<std::string> args,
                                       std::chrono::milliseconds timeout) const;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  // Waits until standard error holds `needle` (or the timeout passes).
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::filesystem::path data_dir() const;     // where pairing.json lives
  std::filesystem::path runtime_dir() const;  // $XDG_RUNTIME_DIR: the instance lock and socket

 private:
  pid_t spawn(const std::filesystem::path& stderr_path, const std::vector<std::string>& args) const;

  std::filesystem::path binary_ = QUILLMAR_AGENT_BINARY;
  std::vector<std::string> wrapper_;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<uid_t> uid_;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);

// The code the agents of start_printing_agent are paired with.
inline constexpr char kPairedCode[] = "135790";

// The agent as the print tests start it, already paired (its pairing file holds
// kPairedCode): printing through the scheduler at cups_server, its temporary files in
// tmpdir, and `lp` found through path (system_path(), or a folder of stand-ins before it).
// before_start, when given, sees the agent once its data folder is made, before it starts
// (to plant files or set a wrapper).
std::unique_ptr<AgentProcess> start_printing_agent(
    const std::filesystem::path& home, const std::string& cups_server,
    const std::filesystem::path& tmpdir, const std::string& path,
    const std::function<void(AgentProcess&)>& before_start = {});

// PATH as this test process got it.
std::string system_path();

// Writes an executable shell script: "#!/bin/sh", then body (a stand-in `lp`, say).
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace quillmar::test_support
