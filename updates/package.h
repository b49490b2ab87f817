// Installing an update package: a gzip-compressed tar holding the app bundle as its one
// top-level folder, whose name is dropped. The bundle is the folder that holds the
// executable as bin/quillmar_agent.
//
// Thread contract: blocking file-system work; call from the update thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>

#include "updates/error.h"

namespace quillmar::updates {

inline constexpr char kBundleExecutable[] = "bin/quillmar_agent";

// Unpacks `package` into the existing empty folder `dest`. Entries whose names are
// absolute or contain "..", that lead through a symbolic link, that are neither file,
// folder nor link, or that lie outside the one top-level folder are refused.
std::expected<void, Error> unpack_package(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& dest);

// Installs over bundle folders, one at a time, and the restart after them.
// Thread contract: any thread; install() blocks on the disk.
class Installer {
 public:
  // The one the agent uses.
  static Installer& process();

  // Unpacks `package` into a temporary folder beside `bundle`, checks that it holds
  // bin/quillmar_agent, then moves the old bundle aside, moves the new one in and
  // removes the old one. When a move fails the old bundle is put back and the error is
  // "Failed to move the new app into place". Never runs while another install swaps
  // folders, nor after restart_after_installs().
  std::expected<void, Error> install(std::span<const std::uint8_t> package,
                                     const std::filesystem::path& bundle);

  // Asks for the restart into an installed update: waits for an install in progress to
  // finish, marks this installer as restarting and calls restart(). Installs after that
  // are refused ("Failed to move the new app into place"): the process is about to be
  // replaced.
  void restart_after_installs(const std::function<void()>& restart);
  bool restarting() const;

 private:
  mutable std::mutex mutex_;    // held for a whole install
  bool restart_asked_ = false;  // guarded by mutex_
};

// Installer::process().install(package, bundle).
std::expected<void, Error> install_package(std::span<const std::uint8_t> package,
                                           const std::filesystem::path& bundle);

}  // namespace quillmar::updates
