// Diagnostics: single lines on standard error.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::diag {

// Writes "quillmar-agent: " + text + "\n" with one write call, so lines from
// different threads never interleave. Safe from any thread; never fails.
void line(std::string_view text);

// A path written inside a log line: double quotes, with backslashes, quotes and
// control characters escaped.
std::string quote(std::string_view path);

}  // namespace quillmar::diag
