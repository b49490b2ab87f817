// Installing an update package: a gzip-compressed tar holding the app bundle as its one
// top-level folder, whose name is dropped. The bundle is the folder that holds the
// executable as bin/quillmar_agent.
//
// Thread contract: blocking file-system work; call from the blocking pool. Installs in
// this process are serialised.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "updates/error.h"

namespace quillmar::updates {

inline constexpr char kBundleExecutable[] = "bin/quillmar_agent";

// Unpacks `package` into the existing empty folder `dest`. Entries whose names are
// absolute or contain "..", that lead through a symbolic link, that are neither file,
// folder nor link, or that lie outside the one top-level folder are refused.
std::expected<void, Error> unpack_package(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& dest);

// Unpacks `package` into a temporary folder beside `bundle`, checks that it holds
// bin/quillmar_agent, then moves the old bundle aside, moves the new one in and removes
// the old one. When a move fails the old bundle is put back and the error is
// "Failed to move the new app into place".
std::expected<void, Error> install_package(std::span<const std::uint8_t> package,
                                           const std::filesystem::path& bundle);

}  // namespace quillmar::updates
