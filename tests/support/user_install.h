// A user's install of the agent made by a bundle's install.sh, in a private home: the
// script runs with HOME there, a private XDG_RUNTIME_DIR, no display and the XDG default
// folders. The agents the script starts are orphans; this process adopts them (it becomes
// a child subreaper), so that it can stop and reap them.
//
// install.sh refuses root, so a test running as root runs it (and the agents it starts) as
// a user of its own, kUid, which needs no account: before each run the home, with whatever
// the test put there, is handed to that user. The folders above the home, and whatever
// else the agent reads (a bundle to install from, a CA file), must let that user through.
//
// Thread contract: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmar::test_support {

class UserInstall {
 public:
  static constexpr uid_t kUid = 61234;

  explicit UserInstall(std::filesystem::path home);
  ~UserInstall();  // stops every agent still running from the install
  UserInstall(const UserInstall&) = delete;
  UserInstall& operator=(const UserInstall&) = delete;

  // Runs `program args...` in the home's environment; its exit status (-1 when it did not
  // end normally), its standard output and error in `output`.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // The same, run through wrapper (its arguments, then the command) as the test's own user,
  // before it becomes the home's: a private mount namespace that hides a file, say.
  int run_wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& argv,
                  std::string* output = nullptr) const;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path bundle() const { return home_ / ".local/opt/quillmar-agent"; }
  std::filesystem::path executable() const { return bundle() / "bin/quillmar_agent"; }
  std::filesystem::path desktop_entry(const std::string& id) const;
  std::filesystem::path icon(const std::string& size, const std::string& id) const;
  std::filesystem::path autostart_entry(const std::string& product_name) const;
  std::filesystem::path data_dir(const std::string& id) const;
  std::filesystem::path runtime_dir() const { return home_ / "run"; }

  // Processes whose program is executable() (also once that file was replaced).
  std::vector<pid_t> agents() const;
  // Waits until one agent runs from the install and 127.0.0.1:47777 accepts; its pid, or
  // -1 after the timeout.
  pid_t wait_for_agent(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until no agent runs from the install (reaping the ones adopted); false after the
  // timeout.
  bool wait_for_no_agent(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // SIGTERM to each agent, then waits for them to end.
  void stop_agents() const;

 private:
  std::vector<std::string> environment() const;

  std::filesystem::path home_;
};

// Whether a process no longer runs: gone, or a zombie (reaped when it is a child).
bool has_ended(pid_t pid);

// The one Exec command of a desktop entry, unquoted: ["/path/bin/quillmar_agent", ...].
std::vector<std::string> desktop_exec(const std::string& entry);

}  // namespace quillmar::test_support
