// The print module's files in the system temporary folder (temp_dir(), base/temp_dir.h).
#pragma once

#include <string_view>

#include "base/temp_dir.h"

namespace quillmar::print {

// The names of the agent's files there; sweep_temp_dir knows them all.
// The fallback file: this prefix, nanoseconds since the epoch, ".pdf" or ".png".
inline constexpr std::string_view kFallbackPrefix = "quillmar-print-";
// Private files and FIFOs: a prefix, then a random suffix of letters and digits.
inline constexpr std::string_view kSubmissionPrefix = "quillmar-submit-";
inline constexpr std::string_view kRawPrefix = "quillmar-raw-";

}  // namespace quillmar::print
