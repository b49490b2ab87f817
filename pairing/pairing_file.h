// The pairing file: the code and whether a pairing ever succeeded, kept across runs as one
// record (persisted_pairing.h) in the data folder. The session tokens are never stored.
//
// Thread contract: a PairingFile is a path and holds no state. load_or_generate() runs once
// at start-up; save() may run on several threads at once: each replaces the file whole
// (atomically, mode 0600), so the last one wins and a reader never sees half a record.
#pragma once

#include <filesystem>

#include "pairing/pairing_state.h"

namespace quillmar::pairing {

class PairingFile {
 public:
  explicit PairingFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The state stored in the file, or a fresh one when there is no usable file. A file that
  // is there but cannot be read as a pairing record is logged and left untouched.
  // Temporary files that a killed save() left beside it are removed; call it at start,
  // before the state is shared.
  PairingState load_or_generate(Clock clock = {}) const;

  // Writes the state's code and paired flag, creating the folder (mode 0700) if needed.
  // Failures are logged.
  void save(const PairingState& state) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillmar::pairing
