/*
 * Runs both ends of the check on a freshly installed version. In the new version, take_environment
 * claims the inherited socket, and the later of listening() and shell_started() sends the report.
 * In the watcher, watch_update waits at the other end and then either deletes the previous bundle
 * or swaps it back. The socket carries two signals: the line sent, and its closing, which tells
 * the watcher that the process is gone.
 */
#include "updates/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/diag.h"
#include "base/json.h"
#include "shell/process.h"
#include "updates/package.h"
#include "updates/update_log.h"

namespace quillmar::updates {

namespace fs = std::filesystem;

namespace {

constexpr char kUpLine[] = "up\n";
// After killing a silent new version: how long its socket may take to close.
constexpr std::chrono::seconds kEndTimeout{5};

// Takes a descriptor number from the environment only if nothing follows the digits, it lies above
// the standard streams and it is an open socket. Otherwise UniqueFd would later close a descriptor
// that belongs to something else.
std::optional<int> fd_from(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // strtol clamps an overflowing number to the limits of long, so the range test refuses that too.
  if (*end || value < 3 || value > 1'000'000) return std::nullopt;
  struct stat st {};
  if (::fstat(static_cast<int>(value), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<WatchNote> read_watch_note(std::string_view text) {
  auto value = json::read(text);
  if (!value) return std::nullopt;
  WatchNote note;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"version", &note.version}}) {
    const json::Value* v = value->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    *out = std::string(v->as_string());
  }
  for (auto [key, out] : {std::pair<const char*, fs::path*>{"bundle", &note.bundle},
                          {"previous", &note.previous},
                          {"log_dir", &note.log_dir}}) {
    const json::Value* v = value->find(key);
    // These paths steer a swap and a recursive delete, so an empty one voids the whole note.
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    *out = fs::path(std::string(v->as_string()));
  }
  return note;
}

enum class Heard { kUp, kEnded, kSilent };

// Reads the new version's report until "up", its end, or the deadline.
Heard listen_for_up(int fd, std::chrono::steady_clock::time_point deadline) {
  // Bytes are gathered across reads because one read may return only part of the line: "u" and
  // then "p\n" still counts as up.
  std::string heard;
  for (;;) {
    // Worked out again in each round, so interrupted calls and partial reads cannot stretch the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Heard::kSilent;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? Heard::kSilent : Heard::kEnded;
    char buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Heard::kEnded;
    heard.append(buf, static_cast<size_t>(n));
    if (heard.starts_with(kUpLine)) return Heard::kUp;
    // sizeof counts the closing NUL, so the limit is 4 bytes, one more than the line itself.
    if (heard.size() >= sizeof kUpLine) return Heard::kEnded;  // not our protocol
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

Handover& Handover::process() {
  static Handover handover;
  return handover;
}

void Handover::take_environment() {
  if (auto fd = fd_from(std::getenv(shell::kReportFdEnv))) {
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);  // not for lp or a later restart
    std::lock_guard lock(mutex_);
    report_.reset(*fd);
  }
  const char* version = std::getenv(shell::kRolledBackEnv);
  // Copied before the variable is removed below, because the pointer from getenv may not outlive
  // that.
  rolled_back_ = version ? version : "";
  ::unsetenv(shell::kReportFdEnv);
  ::unsetenv(shell::kRolledBackEnv);
}

void Handover::listening() {
  std::lock_guard lock(mutex_);
  listening_ = true;
  report_if_up();
}

void Handover::shell_started() {
  std::lock_guard lock(mutex_);
  shell_started_ = true;
  report_if_up();
}

bool Handover::awaiting_up() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(report_);
}

// Runs after either flag is set, so whichever call comes second sends the line. Dropping the
// socket afterwards makes further calls do nothing and turns awaiting_up() false.
void Handover::report_if_up() {
  if (!report_ || !listening_ || !shell_started_) return;
  // A watcher that is gone is no reason to fail: the new version simply stays.
  (void)::send(report_.get(), kUpLine, sizeof kUpLine - 1, MSG_NOSIGNAL);
  report_.reset();
}

std::string write_watch_note(const WatchNote& note) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .key("bundle")
      .string(note.bundle.string())
      .key("previous")
      .string(note.previous.string())
      .key("version")
      .string(note.version)
      .key("log_dir")
      .string(note.log_dir.string())
      .end_object();
  return out;
}

bool started_as_watcher() { return std::getenv(shell::kWatchNoteEnv) != nullptr; }

int watch_update() {
  const char* note_text = std::getenv(shell::kWatchNoteEnv);
  auto note = read_watch_note(note_text ? note_text : "");
  auto fd = fd_from(std::getenv(shell::kWatchFdEnv));
  const char* pid_text = std::getenv(shell::kWatchPidEnv);
  // atoi gives 0 for text that is no number. The check below refuses 1 and less, because kill
  // takes 0 as the caller's own process group and -1 as every process it may signal.
  const pid_t pid = pid_text ? static_cast<pid_t>(std::atoi(pid_text)) : 0;
  if (!note || !fd || pid <= 1) {
    diag::line("update watcher: started without what it watches");
    return 2;
  }
  const UniqueFd report(*fd);
  ::fcntl(report.get(), F_SETFD, FD_CLOEXEC);
  // Keeps the next install's clean-up away from the folder while it may come back.
  const UniqueFd held = lock_folder(note->previous);

  std::string reason;
  // Only silence leads to a kill: once the new version has ended, its pid may already belong to
  // another process.
  switch (listen_for_up(report.get(), std::chrono::steady_clock::now() + kUpTimeout)) {
    case Heard::kUp:
      remove_quietly(note->previous);
      return 0;
    case Heard::kEnded:
      reason = "it ended before it was up";
      break;
    case Heard::kSilent:
      reason = "it was not up within " + std::to_string(kUpTimeout.count()) + " s";
      ::kill(pid, SIGKILL);
      // Its port, lock and tray go with it; the socket closes when it is gone.
      listen_for_up(report.get(), std::chrono::steady_clock::now() + kEndTimeout);
      break;
  }

  // On success this holds the path of the folder to delete, on failure the error. The outcome is
  // logged before that folder is removed.
  auto failed = swap_back(note->bundle, note->previous);
  if (!failed) {
    log_update_event(note->log_dir, "update-rollback-failed: v" + note->version + ": " +
                                        failed.error().text);
    diag::line("update watcher: v" + note->version + " did not come up and the previous "
               "version could not be put back: " + failed.error().text);
    return 1;
  }
  log_update_event(note->log_dir, "update-rolled-back: v" + note->version + ": " + reason);
  remove_quietly(*failed);
  diag::line("update rolled back: v" + note->version + ": " + reason);

  ::setenv(shell::kRolledBackEnv, note->version.c_str(), 1);
  // started_as_watcher() looks only for the note, so if it stayed set the previous version would
  // start as a watcher again.
  for (const char* name : {shell::kWatchNoteEnv, shell::kWatchFdEnv, shell::kWatchPidEnv}) {
    ::unsetenv(name);
  }
  // This replaces the process when it works, so the return below is reached only if the restart
  // failed.
  shell::restart_into(note->bundle / kBundleExecutable);
  return 1;
}

}  // namespace quillmar::updates
