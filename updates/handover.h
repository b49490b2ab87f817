// The restart into an installed update, watched by the version that installed it.
//
// The bundle link keeps naming the version that last came up. An update run unpacks the
// new version into its own folder (Installer::prepare) and restarts by the plan that
// watched_restart makes: the running program, from the folder the link names, starts
// detached as the watcher; this process becomes the new program, run from the new folder,
// its standard error passing through the watcher. The new version, once it listens (or
// finds its port held by another program) and its shell has started, points the bundle
// link at its own folder, says so on the socket and removes the pending note; only then
// does the watcher remove the previous version's folder and end.
//
// When the new version ends first, or stays silent for kUpTimeout (it is then killed),
// the watcher removes the new folder, remembers the version as rolled back
// (updates/rollbacks.h), logs "update-rolled-back: v{version}: {reason}" (the reason
// names the first line the new version left on standard error, or how it ended) and
// starts the bundle again, that is the previous version, telling it which version was
// rolled back so that its tray says so.
//
// Whatever dies at whatever moment, the link names a version that came up. The pending
// note in the data folder says what was under way; a start that no restart handed over
// (recover_interrupted_update) finds it with no watcher and the new version not up, ends
// what is left of that version and removes its folder, and its update run tries it again
// (rollbacks.h bounds how often).
//
// Thread contract: take_environment on the main thread at start, before any other thread
// runs; listening(), port_taken(), shell_started() and wait_until_up() from any thread;
// watch_update and recover_interrupted_update on the main thread of a process that runs
// nothing else yet.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "shell/process.h"
#include "updates/error.h"
#include "updates/update_log.h"

namespace quillmar::updates {

inline constexpr std::chrono::seconds kUpTimeout{30};

// The names the restart hands over in the environment: the watcher's note, its end of the
// report socket, the new version's process id and the read end of its standard error; the
// new version's end of the socket, its note and its own standard error; and, from a
// watcher that rolled back, the version it rolled back.
inline constexpr char kWatchNoteEnv[] = "QUILLMAR_UPDATE_WATCH";
inline constexpr char kWatchFdEnv[] = "QUILLMAR_UPDATE_WATCH_FD";
inline constexpr char kWatchPidEnv[] = "QUILLMAR_UPDATE_WATCH_PID";
inline constexpr char kWatchStderrEnv[] = "QUILLMAR_UPDATE_WATCH_STDERR_FD";
inline constexpr char kReportFdEnv[] = "QUILLMAR_UPDATE_REPORT_FD";
inline constexpr char kReportNoteEnv[] = "QUILLMAR_UPDATE_NOTE";
inline constexpr char kOwnStderrEnv[] = "QUILLMAR_UPDATE_STDERR_FD";
inline constexpr char kRolledBackEnv[] = "QUILLMAR_UPDATE_ROLLED_BACK";
// In the data folder from the restart until the new version is up or rolled back.
inline constexpr char kPendingFile[] = "update-pending.json";
// The new version's last lines of standard error the watcher keeps, and their length.
inline constexpr std::size_t kKeptLines = 8;
inline constexpr std::size_t kKeptLineBytes = 300;

// An update between its install and its new version up.
struct PendingUpdate {
  std::filesystem::path bundle;    // the bundle link
  std::filesystem::path previous;  // the folder the link names: the watcher's program
  std::filesystem::path fresh;     // the new version's folder
  std::string version;
  std::filesystem::path data_dir;  // the update log, the rollbacks, the pending note
  pid_t pid = 0;                   // the process that becomes the new version
  std::uint64_t started = 0;       // its start time (/proc), which tells it from a reused id
};

// The start time of a process, as /proc/<pid>/stat gives it; 0 when it is gone.
std::uint64_t start_time_of(pid_t pid);

// What this process was handed at start, and its report that it is up.
class Handover {
 public:
  // Reads (and removes from the environment) what a restart handed this process: the
  // report socket, the pending update, its own standard error, and the version rolled
  // back before this start.
  void take_environment();
  // Whether a restart after an update started this process.
  bool handed_over() const { return handed_over_; }

  // The report goes out once the port is settled (listening or held by another program)
  // and the shell has started; without a restart behind this start they only note it.
  void listening();
  void port_taken();
  void shell_started();

  // Returns once this process has said it is up (at once when no restart is behind it),
  // or after kUpTimeout, when its watcher has given up on it: nothing reshapes the bundle
  // while a watcher may still roll back, for an older watcher puts folders back as it
  // left them.
  void wait_until_up();

  // The version rolled back before this start; empty when none was.
  const std::string& rolled_back() const { return rolled_back_; }

 private:
  void report_if_up();  // with mutex_ held

  // Set once at start.
  bool handed_over_ = false;
  std::string rolled_back_;
  std::optional<PendingUpdate> pending_;

  std::mutex mutex_;  // guards the members below
  std::condition_variable up_said_;
  UniqueFd report_;
  UniqueFd own_stderr_;  // standard error as it was before the watcher's pipe
  // SIGPIPE as it was: ignored while standard error is the watcher's pipe, so that a
  // watcher killed meanwhile costs a line, not the process.
  struct sigaction pipe_action_ {};
  bool listening_ = false;
  bool port_taken_ = false;
  bool shell_started_ = false;
  bool up_ = false;
};

// Writes the pending note and makes the plan of the restart into `update` (whose pid is
// this process's), watched by the program of `update.previous`.
std::expected<shell::ExecPlan, Error> watched_restart(const PendingUpdate& update);

// Whether this process was started as a watcher (its note in the environment).
bool started_as_watcher();

// The watcher's whole life; returns its exit status unless it starts the previous
// version again (which replaces this process).
int watch_update();

// At a start that no restart handed over: when the pending note names an update whose
// watcher is gone and whose new version is not up, ends that version's process, removes
// its folder and remembers the interruption; a version that came up is kept. Logs
// "update-interrupted: v{version}: {reason}". Leaves an update whose watcher still runs.
void recover_interrupted_update(const std::filesystem::path& data_dir, const Clock& clock = {});

}  // namespace quillmar::updates
