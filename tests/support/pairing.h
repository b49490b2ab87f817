// Pairing as a test drives it: a code tried without the reason for a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pairing/pairing_state.h"

namespace quillmar::test_support {

// A new session token for the right code, or nothing.
inline std::optional<std::string> try_pair(pairing::PairingState& state,
                                           std::string_view submitted) {
  auto token = state.pair(submitted);
  if (!token) return std::nullopt;
  return std::move(*token);
}

}  // namespace quillmar::test_support
