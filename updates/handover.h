// The hand-over from an agent that installed an update to the version it restarts into.
//
// The installing agent keeps its own bundle aside and restarts watched
// (shell::Restarter::restart_watched): its program, run from the folder aside, becomes
// the watcher. The new version reports "up" on an inherited socket once it listens and
// its shell has started; the watcher then removes the folder aside and ends. If the new
// version ends first, or stays silent for kUpTimeout (it is then killed), the watcher
// swaps the previous bundle back, logs "update-rolled-back: v{version}: {reason}" and
// starts the previous version again, telling it which version was rolled back: that one
// is not installed again while it runs, and its tray says so.
//
// Thread contract: take_environment on the main thread at start, before any other
// thread runs; listening() and shell_started() from any thread, once each;
// watch_update on the main thread of a process that runs nothing else.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace quillmar::updates {

inline constexpr std::chrono::seconds kUpTimeout{30};

// What this process was handed at start, and its report that it is up.
class Handover {
 public:
  static Handover& process();

  // Reads (and removes from the environment) the report socket and the version rolled
  // back before this start.
  void take_environment();

  // The report goes out once both have been said; without a report socket they do nothing.
  void listening();
  void shell_started();

  // Whether a watcher still waits for this process's report: until then the watcher may
  // put the previous bundle back as it left it, so the bundle is not reshaped.
  bool awaiting_up();

  // The version rolled back before this start; empty when none was.
  const std::string& rolled_back() const { return rolled_back_; }

 private:
  void report_if_up();  // with mutex_ held

  std::string rolled_back_;  // set once at start
  std::mutex mutex_;         // guards the three below
  UniqueFd report_;
  bool listening_ = false;
  bool shell_started_ = false;
};

// What a watcher needs to know, written into its note.
struct WatchNote {
  std::filesystem::path bundle;
  std::filesystem::path previous;  // the folder aside holding the previous bundle
  std::string version;             // the version installed
  std::filesystem::path log_dir;
};

std::string write_watch_note(const WatchNote& note);

// Whether this process was started as a watcher (its note in the environment).
bool started_as_watcher();

// The watcher's whole life; returns its exit status unless it starts the previous
// version again (which replaces this process).
int watch_update();

}  // namespace quillmar::updates
