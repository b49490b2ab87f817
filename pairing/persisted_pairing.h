// The stored form of the pairing state: the pairing file's one JSON object,
// {"code":"123456","paired":true}. Reading and writing the record only; the file itself
// is handled by PairingFile (pairing_file.h).
//
// Pure code: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillmar::pairing {

struct PersistedPairing {
  std::string code;
  bool paired = false;
  friend bool operator==(const PersistedPairing&, const PersistedPairing&) = default;
};

// Reads the record: an object with "code" (string) and "paired" (boolean) in any order;
// other members are checked as JSON and ignored. Every fault carries a position.
std::expected<PersistedPairing, json::Error> read_persisted_pairing(std::string_view text);

// Compact, "code" first, no line break: 31 bytes for a six-digit code.
std::string write_persisted_pairing(const PersistedPairing& record);

}  // namespace quillmar::pairing
