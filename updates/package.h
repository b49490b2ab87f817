// Installing an update package: a gzip-compressed tar holding the app bundle as its one
// top-level folder, whose name is dropped. The bundle is the folder that holds the
// executable as bin/quillmar_agent and the marker naming the build's identifier.
//
// Installed, the bundle path is a symbolic link naming a version folder beside it,
// ".<name>.ver-XXXXXX": the version that last came up. An install unpacks into a new such
// folder and leaves the link alone; the new version, started from its own folder, points
// the link at it once it is up (point_bundle_at: a new link renamed over the old one), so
// the path names a whole bundle at every moment on any POSIX file system. A bundle that is
// still a plain folder (installs made before) is converted first.
//
// Thread contract: blocking file-system work; call from the update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/unique_fd.h"
#include "updates/error.h"

namespace quillmar::updates {

inline constexpr char kBundleExecutable[] = "bin/quillmar_agent";
// Written by `cmake --install` beside bin/: the identifier and one line feed. Only a
// folder holding it with this build's identifier is ever replaced.
inline constexpr char kBundleMarker[] = "quillmar-agent.bundle";

// Bounds of one unpacked package; ours holds a few dozen entries and some MiB.
inline constexpr std::size_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;
struct UnpackLimits {
  std::size_t max_entries = kMaxPackageEntries;
  std::uint64_t max_bytes = kMaxUnpackedBytes;  // the sum of the files' sizes
};

// Whether `folder` holds the marker naming `identifier`.
bool is_bundle(const std::filesystem::path& folder, std::string_view identifier);

// Unpacks `package` into the existing empty folder `dest`. Refused: entries whose names
// are absolute or contain "..", that lead through a symbolic link, that are neither
// file, folder nor link, or that lie outside the one top-level folder; symbolic links
// whose targets resolve outside it, hard links to anything outside it; more entries or
// bytes than `limits`. Setuid, setgid and world-writable bits are dropped.
std::expected<void, Error> unpack_package(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& dest,
                                          const UnpackLimits& limits = {});

// Removes what interrupted installs left beside `bundle`: the folders
// ".<name>.new-XXXXXX", ".<name>.old-XXXXXX" (install.sh's: ".new.XXXXXX", ".old.XXXXXX")
// and ".<name>.ver-XXXXXX" that this user owns, no process holds locked and the bundle
// link does not name, and the links ".<name>.lnk-XXXXXX" and ".<name>.ver-XXXXXX" of
// this user. Nothing else, never through a link.
void remove_stale_siblings(const std::filesystem::path& bundle);

// Opens `folder` and takes its lock (flock) without waiting: held while the descriptor
// lives, it keeps remove_stale_siblings away. An empty descriptor when either fails.
UniqueFd lock_folder(const std::filesystem::path& folder);

// Points the bundle link at `folder`, a version folder beside it, in one step. Returns the
// folder it named before (which may be `folder` itself).
std::expected<std::filesystem::path, Error> point_bundle_at(const std::filesystem::path& bundle,
                                                            const std::filesystem::path& folder);

// The version folder the bundle link names; nothing when the bundle is no such link.
std::optional<std::filesystem::path> linked_version(const std::filesystem::path& bundle);

// Removes a tree, ignoring failures: for what is only ever ours to clean up.
void remove_quietly(const std::filesystem::path& path);

// Unpacks updates beside bundle folders, one at a time, and asks for the restart after them.
// Thread contract: any thread; prepare() and settle() block on the disk.
class Installer {
 public:
  // try_exchange false: a plain-folder bundle is converted by two renames, as where the
  // file system refuses the exchange (tests).
  explicit Installer(UnpackLimits limits = {}, bool try_exchange = true)
      : limits_(limits), try_exchange_(try_exchange) {}

  // Unpacks the package into a new version folder beside `bundle`, only when `bundle` holds
  // the marker naming `identifier`, after settling it (settle()); checks that the folder
  // holds bin/quillmar_agent and gives it the marker when the package has none. The link
  // stays as it is. Returns the new folder. Refused, with "Failed to move the new app into
  // place", when the bundle is not ours, and after restart_after_installs(); a failing step
  // adds its own reason and the system's error to that text, and leaves nothing behind.
  std::expected<std::filesystem::path, Error> prepare(std::span<const std::uint8_t> package,
                                                      const std::filesystem::path& bundle,
                                                      std::string_view identifier);

  // Brings `bundle`, when it holds the marker naming `identifier`, to the link layout
  // (a plain folder becomes a version folder and a link to it) and removes what
  // interrupted installs left beside it (remove_stale_siblings). prepare() does this first;
  // the first update run after a start does it once this process has said it is up.
  std::expected<void, Error> settle(const std::filesystem::path& bundle,
                                    std::string_view identifier);

  // Asks for the restart into a prepared update: waits for an install in progress to
  // finish, marks this installer as restarting and calls restart(). Installs after that
  // are refused: the process is about to be replaced.
  void restart_after_installs(const std::function<void()>& restart);
  bool restarting() const;

 private:
  std::expected<void, Error> settle_locked(const std::filesystem::path& bundle,
                                           std::string_view identifier);

  const UnpackLimits limits_;
  const bool try_exchange_;
  mutable std::mutex mutex_;    // held for a whole install or settle
  bool restart_asked_ = false;  // guarded by mutex_
};

}  // namespace quillmar::updates
