// The system temporary directory of the print module: $TMPDIR when set and not empty,
// otherwise /tmp. Read afresh at each call, so a change of TMPDIR takes effect at once.
// Safe from any thread as long as nobody changes the environment at the same time.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::print {

std::string temp_dir();

// The names of the agent's files there; sweep_temp_dir knows them all.
// The fallback file: this prefix, nanoseconds since the epoch, ".pdf" or ".png".
inline constexpr std::string_view kFallbackPrefix = "quillmar-print-";
// Private files and FIFOs: a prefix, then a random suffix of letters and digits.
inline constexpr std::string_view kSubmissionPrefix = "quillmar-submit-";
inline constexpr std::string_view kRawPrefix = "quillmar-raw-";

}  // namespace quillmar::print
