/*
 * Runs commands as the user of a private home and keeps track of the agents they leave behind.
 * Commands go through run_wrapped, which hands over the home when the test is root, builds the
 * environment, spawns the program and collects its output. Agents are looked up in /proc on each
 * call instead of being remembered, so ones started indirectly are found too. The constructor's
 * subreaper setting lets has_ended reap them once orphaned. desktop_exec stands apart and only
 * parses text.
 */
#include "support/user_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/agent_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillmar::test_support {

namespace fs = std::filesystem;

// waitpid comes first because it reaps a dead child, which would otherwise stay a zombie. For a
// process that is not our child it fails, and /proc decides.
bool has_ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold spaces or ')', so the state is read after the
  // last one: "42 (a) b) Z 1" gives " Z ", a zombie.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

namespace {

// One deadline covers the whole list, but each pid is checked before the clock, so a zero timeout
// still succeeds when all have ended.
bool wait_until_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (pid_t pid : pids) {
    while (!has_ended(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace

UserInstall::UserInstall(fs::path home) : home_(std::move(home)) {
  fs::create_directories(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  // This applies to the whole process and stays on after the object is gone.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot adopt orphans");
}

UserInstall::~UserInstall() { stop_agents(); }

fs::path UserInstall::desktop_entry(const std::string& id) const {
  return home_ / ".local/share/applications" / (id + ".desktop");
}

fs::path UserInstall::icon(const std::string& size, const std::string& id) const {
  return home_ / ".local/share/icons/hicolor" / size / "apps" / (id + ".png");
}

// Named after the product, where desktop_entry uses the id.
fs::path UserInstall::autostart_entry(const std::string& product_name) const {
  return home_ / ".config/autostart" / (product_name + ".desktop");
}

fs::path UserInstall::data_dir(const std::string& id) const { return home_ / ".local/share" / id; }

std::vector<std::string> UserInstall::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // Split at the first '=', since the value may hold more of them: A=b=c keeps b=c.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // If XDG_DATA_HOME or XDG_CONFIG_HOME stayed set, programs following them would miss the
  // .local/share and .config paths returned above.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    env.erase(name);
  }
  env["HOME"] = home_.string();
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int UserInstall::run(const std::vector<std::string>& command, std::string* output) const {
  return run_wrapped({}, command, output);
}

// As root the final order is wrapper, setpriv with its options, "--", command, so the wrapper
// still runs as root and the command as kUid. Otherwise setpriv is left out.
int UserInstall::run_wrapped(const std::vector<std::string>& wrapper,
                             const std::vector<std::string>& command, std::string* output) const {
  std::vector<std::string> argv = command;
  if (::geteuid() == 0) {
    // lchown changes a symbolic link itself, so a link out of the home leaves its target's owner
    // alone.
    std::error_code ec;
    ::lchown(home_.c_str(), kUid, kUid);
    for (auto it = fs::recursive_directory_iterator(home_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ::lchown(it->path().c_str(), kUid, kUid);
    }
    const std::string id = std::to_string(kUid);
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
  std::vector<std::string> env_strings = environment();
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must stay unchanged until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2 for
  // its output and error stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // Our write end has to be closed before reading starts, or read would never report the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reading before waitpid keeps a program with much output from blocking on a full pipe. The end
  // comes only when every process holding the write end has closed it, background ones included.
  while (rc == 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> UserInstall::agents() const {
  // The exe links in /proc hold resolved paths, so this one must be resolved too; the weak form
  // allows for a missing file.
  const std::string exe = fs::weakly_canonical(executable()).string();
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string link = fs::read_symlink(entry.path() / "exe", ec).string();
    // Linux adds " (deleted)" to the link once the file was removed or replaced.
    if (!ec && (link == exe || link == exe + " (deleted)")) pids.push_back(std::stoi(name));
  }
  return pids;
}

pid_t UserInstall::wait_for_agent(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // An agent may be running before it listens, so both conditions must hold.
    if (auto pids = agents(); !pids.empty() && port_accepts(47777)) return pids.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

bool UserInstall::wait_for_no_agent(std::chrono::milliseconds timeout) const {
  // The second listing catches an agent that started while the first ones were ending.
  return wait_until_ended(agents(), timeout) && agents().empty();
}

void UserInstall::stop_agents() const {
  const std::vector<pid_t> pids = agents();
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  // SIGKILL follows if SIGTERM was not enough; a failure of the last wait is not reported.
  if (!wait_until_ended(pids, std::chrono::seconds(10))) {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    wait_until_ended(pids, std::chrono::seconds(5));
  }
}

std::vector<std::string> desktop_exec(const std::string& entry) {
  std::string value;
  for (size_t at = 0; at < entry.size();) {
    size_t end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    // Matches only at the start of a line, so TryExec= is passed over; of several Exec= lines the
    // last wins.
    if (entry.compare(at, 5, "Exec=") == 0) value = entry.substr(at + 5, end - at - 5);
    at = end + 1;
  }
  // The string-value escapes first, then the Exec quoting.
  std::string unescaped;
  // Inside quotes, four backslashes become two here and one in the pass below.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      unescaped += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string arg;
  // any notes that a quote was seen, so "" gives an empty argument while repeated spaces give
  // none.
  bool quoted = false, any = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    // Outside quotes a backslash is an ordinary character.
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      arg += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      // Only %% is resolved; a field code such as %u stays in the argument as it is.
      arg += '%';
      ++i;
    } else if (c == ' ' && !quoted) {
      if (any || !arg.empty()) args.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
    }
  }
  if (any || !arg.empty()) args.push_back(arg);
  return args;
}

}  // namespace quillmar::test_support
