// The versions an update rolled back, remembered in the data folder so that a broken
// release is not installed again at every start: "rolled-back.txt", one
// "{seconds} {version} {reason}" line per rollback, the newest kMaxRollbacks kept.
//
// A version is left alone for kLeaveAlone after it was rolled back; a newer one offered
// meanwhile is installed as usual, and "Check for updates" from the tray may try the
// rolled-back one at once. An update whose start was interrupted (the session ended, its
// watcher was killed) is remembered with kInterrupted as its reason: it is tried again
// once, and left alone like a rollback after its second interruption.
//
// Thread contract: any thread; each call reads or replaces one small file. The watcher
// and the agent's update runs never write at once (the watcher ends before the version it
// starts runs any update), so there is no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_log.h"

namespace quillmar::updates {

inline constexpr char kRollbacksFile[] = "rolled-back.txt";
inline constexpr std::chrono::hours kLeaveAlone{24};
inline constexpr std::size_t kMaxRollbacks = 32;
inline constexpr char kInterrupted[] = "its start was interrupted before it was up";

void remember_rollback(const std::filesystem::path& data_dir, std::string_view version,
                       std::string_view reason, const Clock& clock = {});

// The reason `version` is left alone now, or nothing when it may be installed.
std::optional<std::string> left_alone(const std::filesystem::path& data_dir,
                                      std::string_view version, const Clock& clock = {});

}  // namespace quillmar::updates
