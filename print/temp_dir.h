// The system temporary directory of the print module: $TMPDIR when set and not empty,
// otherwise /tmp. Read afresh at each call, so a change of TMPDIR takes effect at once.
// Safe from any thread as long as nobody changes the environment at the same time.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::print {

std::string temp_dir();

// Prefix of the fallback files that dispatch leaves behind and the sweep removes.
inline constexpr std::string_view kFallbackPrefix = "quillmar-print-";

}  // namespace quillmar::print
