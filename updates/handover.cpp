#include "updates/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/file.h"
#include "base/json.h"
#include "base/os_error.h"
#include "updates/package.h"
#include "updates/rollbacks.h"

namespace quillmar::updates {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr char kUpLine[] = "up\n";
constexpr char kPortTakenLine[] = "port-taken\n";
// After killing a silent new version: how long its socket may take to close.
constexpr std::chrono::seconds kEndTimeout{5};
// How long the watcher reads the new version's standard error after its end or its "up".
constexpr std::chrono::seconds kDrainTimeout{1};

constexpr const char* kAllNames[] = {kWatchNoteEnv, kWatchFdEnv,    kWatchPidEnv,  kWatchStderrEnv,
                                     kReportFdEnv,  kReportNoteEnv, kOwnStderrEnv, kRolledBackEnv};

std::optional<int> fd_from(const char* text, bool socket_only) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end || value < 3 || value > 1'000'000) return std::nullopt;
  struct stat st {};
  if (::fstat(static_cast<int>(value), &st) != 0) return std::nullopt;
  if (socket_only && !S_ISSOCK(st.st_mode)) return std::nullopt;
  const int fd = static_cast<int>(value);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not for lp or a later restart
  return fd;
}

std::string note_text(const PendingUpdate& u) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .key("bundle")
      .string(u.bundle.string())
      .key("previous")
      .string(u.previous.string())
      .key("fresh")
      .string(u.fresh.string())
      .key("version")
      .string(u.version)
      .key("data_dir")
      .string(u.data_dir.string())
      .key("pid")
      .integer(u.pid)
      .key("started")
      .integer(static_cast<std::int64_t>(u.started))
      .end_object();
  return out;
}

std::optional<PendingUpdate> read_note(std::string_view text) {
  auto value = json::read(text);
  if (!value || !value->is_object()) return std::nullopt;
  PendingUpdate u;
  const json::Value* version = value->find("version");
  if (!version || !version->is_string()) return std::nullopt;
  u.version = std::string(version->as_string());
  for (auto [key, out] : {std::pair<const char*, fs::path*>{"bundle", &u.bundle},
                          {"previous", &u.previous},
                          {"fresh", &u.fresh},
                          {"data_dir", &u.data_dir}}) {
    const json::Value* v = value->find(key);
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    *out = fs::path(std::string(v->as_string()));
  }
  const json::Value* pid = value->find("pid");
  if (!pid || !pid->as_integer() || *pid->as_integer() <= 1) return std::nullopt;
  u.pid = static_cast<pid_t>(*pid->as_integer());
  if (const json::Value* started = value->find("started"); started && started->as_integer()) {
    u.started = static_cast<std::uint64_t>(*started->as_integer());
  }
  return u;
}

std::string assignment(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append("=").append(value);
  return out;
}

void remove_pending_note(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kPendingFile, ec);
}

// The program a process runs; empty when it is gone.
fs::path program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path inside = path.lexically_relative(fs::weakly_canonical(folder, ec));
  return !path.empty() && !inside.empty() && *inside.begin() != "..";
}

// The last lines a program wrote, each cut to kKeptLineBytes and without control bytes.
class KeptLines {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        finish();
      } else if (partial_.size() < kKeptLineBytes) {
        partial_ += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
      }
    }
  }
  void finish() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > kKeptLines) lines_.pop_front();
  }
  std::optional<std::string> first() const {
    if (lines_.empty()) return std::nullopt;
    return lines_.front();
  }

 private:
  std::deque<std::string> lines_;
  std::string partial_;
};

enum class Heard { kUp, kPortTaken, kEnded, kSilent };

// Reads the new version's report until "up", its end, or the deadline; meanwhile passes
// its standard error on to ours, keeping the last lines.
class Listener {
 public:
  Listener(int report, int err) : report_(report), err_(err) {}

  Heard until(steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return Heard::kSilent;
      pollfd p[2] = {{report_, POLLIN, 0}, {err_, POLLIN, 0}};
      const int ready = ::poll(p, err_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Heard::kEnded;
      if (ready == 0) return Heard::kSilent;
      if (err_ >= 0 && p[1].revents) pass_stderr();
      if (!p[0].revents) continue;
      char buf[32];
      const ssize_t n = ::recv(report_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Heard::kEnded;
      heard_.append(buf, static_cast<size_t>(n));
      if (heard_.starts_with(kUpLine)) return Heard::kUp;
      if (heard_.starts_with(kPortTakenLine)) return Heard::kPortTaken;
      const std::string_view h(heard_);
      if (!std::string_view(kUpLine).starts_with(h) &&
          !std::string_view(kPortTakenLine).starts_with(h)) {
        return Heard::kEnded;  // not our protocol
      }
    }
  }

  // Passes standard error on until it ends, for at most `time`.
  void drain(std::chrono::milliseconds time) {
    const auto deadline = steady_clock::now() + time;
    while (err_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      pass_stderr();
    }
    lines_.finish();
  }

  const KeptLines& lines() const { return lines_; }

 private:
  void pass_stderr() {
    char buf[4096];
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      err_ = -1;  // ended: the new version restored its own, or is gone
      return;
    }
    (void)file::write_all(STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)));
    lines_.add(std::string_view(buf, static_cast<size_t>(n)));
  }

  int report_;
  int err_;
  std::string heard_;
  KeptLines lines_;
};

// The fields of /proc/<pid>/stat from the third (the state) on; empty when it is gone.
std::vector<std::string_view> stat_fields(const std::string& stat) {
  std::vector<std::string_view> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return fields;
  std::string_view rest = std::string_view(stat).substr(close + 2);
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return fields;
}

// How a process that is not our child ended, as far as can be seen: /proc shows its exit
// status while it waits to be reaped. Nothing once it has been.
std::optional<std::string> how_it_ended(pid_t pid) {
  for (int i = 0; i < 20; ++i) {
    auto stat = file::read_all("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto fields = stat_fields(*stat);
    if (fields.empty()) return std::nullopt;
    // Field 52, exit_code, is set once the process is a zombie.
    if (fields[0] == "Z" && fields.size() > 52 - 3) {
      const int status = std::atoi(std::string(fields[52 - 3]).c_str());
      if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
      return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Waits until a process is gone (or a zombie), for at most `time`.
void wait_until_gone(pid_t pid, std::chrono::milliseconds time) {
  const auto deadline = steady_clock::now() + time;
  while (steady_clock::now() < deadline) {
    auto stat = file::read_all("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return;
    const auto fields = stat_fields(*stat);
    if (fields.empty() || fields[0] == "Z") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::uint64_t start_time_of(pid_t pid) {
  auto stat = file::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const auto fields = stat_fields(*stat);
  if (fields.size() <= 22 - 3 || fields[0] == "Z") return 0;
  std::uint64_t value = 0;
  std::from_chars(fields[22 - 3].data(), fields[22 - 3].data() + fields[22 - 3].size(), value);
  return value;
}

void Handover::take_environment() {
  if (auto fd = fd_from(std::getenv(kReportFdEnv), true)) {
    std::lock_guard lock(mutex_);
    report_.reset(*fd);
    handed_over_ = true;
  }
  if (auto fd = fd_from(std::getenv(kOwnStderrEnv), false)) {
    std::lock_guard lock(mutex_);
    own_stderr_.reset(*fd);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &pipe_action_);
  }
  if (const char* note = std::getenv(kReportNoteEnv); note && handed_over_) {
    pending_ = read_note(note);
  }
  const char* version = std::getenv(kRolledBackEnv);
  rolled_back_ = version ? version : "";
  for (const char* name : kAllNames) ::unsetenv(name);
}

void Handover::listening() {
  std::lock_guard lock(mutex_);
  listening_ = true;
  report_if_up();
}

void Handover::port_taken() {
  std::lock_guard lock(mutex_);
  port_taken_ = true;
  report_if_up();
}

void Handover::shell_started() {
  std::lock_guard lock(mutex_);
  shell_started_ = true;
  report_if_up();
}

void Handover::wait_until_up() {
  std::unique_lock lock(mutex_);
  if (!handed_over_) return;
  up_said_.wait_for(lock, kUpTimeout, [this] { return up_; });
}

void Handover::report_if_up() {
  if (up_ || !(listening_ || port_taken_) || !shell_started_) return;
  up_ = true;
  if (pending_) {
    // This version has come up: the bundle is it from now on, whoever dies next.
    if (auto moved = point_bundle_at(pending_->bundle, pending_->fresh); !moved) {
      diag::line("unable to make the update the installed version: " + moved.error().text);
    }
    remove_pending_note(pending_->data_dir);
  }
  if (report_) {
    // An older watcher knows only "up"; it sends no note.
    const std::string_view line = port_taken_ && !listening_ && pending_ ? kPortTakenLine : kUpLine;
    // A watcher that is gone is no reason to fail: the new version simply stays.
    (void)::send(report_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    report_.reset();
  }
  if (own_stderr_) {
    ::dup2(own_stderr_.get(), STDERR_FILENO);
    own_stderr_.reset();
    ::sigaction(SIGPIPE, &pipe_action_, nullptr);
  }
  up_said_.notify_all();
}

std::expected<shell::ExecPlan, Error> watched_restart(const PendingUpdate& update) {
  const std::string note = note_text(update);
  if (auto err = file::create_dirs(update.data_dir, 0700)) {
    return std::unexpected(move_failed("cannot write the pending update's note", err.value()));
  }
  if (auto err = file::replace_atomically(update.data_dir / kPendingFile, note)) {
    return std::unexpected(move_failed("cannot write the pending update's note", err.value()));
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(move_failed("cannot make the hand-over's socket", errno));
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(move_failed("cannot make the hand-over's pipe", err));
  }
  const int own_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

  shell::ExecPlan plan;
  plan.executable = update.fresh / kBundleExecutable;
  plan.unset.assign(std::begin(kAllNames), std::end(kAllNames));
  plan.env = {assignment(kReportFdEnv, std::to_string(pair[0])), assignment(kReportNoteEnv, note)};
  plan.keep_fds = {pair[0]};
  if (own_stderr >= 0) {
    plan.env.push_back(assignment(kOwnStderrEnv, std::to_string(own_stderr)));
    plan.keep_fds.push_back(own_stderr);
  }
  plan.companion = shell::Companion{
      update.previous / kBundleExecutable,
      {assignment(kWatchNoteEnv, note), assignment(kWatchFdEnv, std::to_string(pair[1])),
       assignment(kWatchPidEnv, std::to_string(update.pid)),
       assignment(kWatchStderrEnv, std::to_string(err_pipe[0]))},
      {pair[1], err_pipe[0]}};
  if (own_stderr >= 0) {
    plan.stderr_fd = err_pipe[1];
  } else {
    ::close(err_pipe[1]);  // no standard error to give back: it is not taken either
  }
  return plan;
}

bool started_as_watcher() { return std::getenv(kWatchNoteEnv) != nullptr; }

int watch_update() {
  const char* note_env = std::getenv(kWatchNoteEnv);
  auto note = read_note(note_env ? note_env : "");
  auto report_fd = fd_from(std::getenv(kWatchFdEnv), true);
  auto err_fd = fd_from(std::getenv(kWatchStderrEnv), false);
  for (const char* name : kAllNames) ::unsetenv(name);
  if (!note || !report_fd) {
    diag::line("update watcher: started without what it watches");
    return 2;
  }
  const UniqueFd report(*report_fd);
  const UniqueFd err(err_fd.value_or(-1));
  // Keeps every clean-up away from the new version's folder while it may come up, and
  // tells a start meanwhile that this update is still watched.
  const UniqueFd held = lock_folder(note->fresh);

  Listener listener(report.get(), err.get());
  std::string reason;
  const Heard heard = listener.until(steady_clock::now() + kUpTimeout);
  switch (heard) {
    case Heard::kUp:
    case Heard::kPortTaken: {
      // A port held by another program is no fault of the new version: it stays, and its
      // tray says that the port is taken.
      if (heard == Heard::kPortTaken) {
        diag::line("update watcher: v" + note->version +
                   " is up, but another program holds "
                   "its port");
      }
      listener.drain(kDrainTimeout);
      // The new version points the link at itself before it says so; this is the second
      // chance. The previous folder goes only once the link has left it.
      if (linked_version(note->bundle) == note->previous) {
        (void)point_bundle_at(note->bundle, note->fresh);
      }
      if (linked_version(note->bundle) != note->previous) remove_quietly(note->previous);
      return 0;
    }
    case Heard::kEnded: {
      listener.drain(kDrainTimeout);
      reason = "it ended before it was up";
      if (auto line = listener.lines().first()) {
        reason += ": " + *line;
      } else if (auto ended = how_it_ended(note->pid)) {
        reason += " (" + *ended + ")";
      }
      break;
    }
    case Heard::kSilent:
      reason = "it was not up within " + std::to_string(kUpTimeout.count()) + " s";
      ::kill(note->pid, SIGKILL);
      // Its port, lock and tray go with it; the socket closes when it is gone.
      listener.until(steady_clock::now() + kEndTimeout);
      listener.drain(kDrainTimeout);
      break;
  }

  // The link names the previous version unless the new one moved it and died at once.
  if (linked_version(note->bundle) == note->fresh) {
    if (auto back = point_bundle_at(note->bundle, note->previous); !back) {
      log_update_event(note->data_dir,
                       "update-rollback-failed: v" + note->version + ": " + back.error().text);
      diag::line("update watcher: v" + note->version +
                 " did not come up and the previous "
                 "version could not be put back: " +
                 back.error().text);
      return 1;
    }
  }
  remove_quietly(note->fresh);
  remember_rollback(note->data_dir, note->version, reason);
  log_update_event(note->data_dir, "update-rolled-back: v" + note->version + ": " + reason);
  remove_pending_note(note->data_dir);
  diag::line("update rolled back: v" + note->version + ": " + reason);

  ::setenv(kRolledBackEnv, note->version.c_str(), 1);
  shell::ExecPlan again;
  again.executable = note->bundle / kBundleExecutable;
  shell::restart_into(again);
  return 1;
}

void recover_interrupted_update(const fs::path& data_dir, const Clock& clock) {
  auto text = file::read_all(data_dir / kPendingFile);
  if (!text) return;
  auto note = read_note(*text);
  if (!note) {
    remove_pending_note(data_dir);
    return;
  }
  UniqueFd held(::open(note->fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return;  // still watched
  // The process that installed the update and became its new version, if it still runs.
  if (note->started != 0 && start_time_of(note->pid) == note->started) {
    if (is_inside(program_of(note->pid), note->previous)) return;  // not yet restarted
    if (linked_version(note->bundle) == note->fresh) {
      remove_pending_note(data_dir);  // up, unwatched
      return;
    }
    // Unwatched and not up: it may hold the port or the instance lock and never say so.
    ::kill(note->pid, SIGKILL);
    wait_until_gone(note->pid, kEndTimeout);
  }
  if (linked_version(note->bundle) == note->fresh) {
    remove_pending_note(data_dir);
    return;
  }
  remove_quietly(note->fresh);
  remember_rollback(data_dir, note->version, kInterrupted, clock);
  log_update_event(data_dir, "update-interrupted: v" + note->version + ": " + kInterrupted, clock);
  remove_pending_note(data_dir);
}

}  // namespace quillmar::updates
