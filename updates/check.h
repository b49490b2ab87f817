// One update run: check the feed, and when a newer version is offered, download, verify
// and install it, then restart into it. Its outcome is one update-log line followed by
// one text of the "update-status" tray item:
//
//   updater unavailable or check failed  "Updates: check failed"
//   nothing newer                        "Updates: up to date"
//   download, signature or install fail  "Updates: install failed"
//   installed                            "Updates: installed — restarting", then restart
//
// Thread contract: a detached task on the shared runtime; the network and disk work runs
// on its blocking pool. Every argument is owned by the run. Runs may overlap: each
// writes its own log line, installs are serialised, and the tray shows whichever
// outcome is set last.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/runtime.h"
#include "shell/shell.h"
#include "updates/updater.h"

namespace quillmar::updates {

inline constexpr char kStatusCheckFailed[] = "Updates: check failed";
inline constexpr char kStatusUpToDate[] = "Updates: up to date";
inline constexpr char kStatusInstallFailed[] = "Updates: install failed";
inline constexpr char kStatusInstalled[] = "Updates: installed — restarting";

// Never fails to its caller. `runtime` must outlive the run. After a successful install
// it calls app->restart(<bundle>/bin/quillmar_agent) and ends.
boost::asio::awaitable<void> check_for_updates(Runtime& runtime, std::shared_ptr<shell::Restarter> app,
                                               std::filesystem::path log_dir,
                                               std::shared_ptr<shell::MenuItem> status_item,
                                               UpdaterOptions options);

}  // namespace quillmar::updates
