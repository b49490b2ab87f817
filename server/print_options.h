// The optional keys of a Print request ("copies", "media", "scaling", "orientation",
// "once") and of a PrintRaw request ("once"), checked once the sender counts as paired, in
// that order. Each exact text is written here once.
#pragma once

#include <expected>
#include <string>

#include "print/job.h"
#include "protocol/client_message.h"

namespace quillmar::server {

inline constexpr char kInvalidCopies[] = "invalid copies: expected an integer from 1 to 999";
inline constexpr char kInvalidMedia[] =
    "invalid media: expected a media name of 1 to 64 letters, digits, '.', '_' or '-'";
inline constexpr char kInvalidOnce[] = "invalid once: expected true or false";
inline constexpr char kInvalidScaling[] =
    "invalid scaling: expected one of auto, fit, fill or none";
inline constexpr char kInvalidOrientation[] =
    "invalid orientation: expected one of portrait, landscape, reverse-landscape or "
    "reverse-portrait";

// The options, or the text for the web app. Media names are kept to characters that cannot
// change what `lp -o media=` or a CUPS option list means.
std::expected<print::JobOptions, std::string> read_print_options(const protocol::Print& request);

// Whether the job_id is the job's idempotency key: "once" absent, null or false, or true.
std::expected<bool, std::string> read_once(const std::optional<json::Value>& once);

}  // namespace quillmar::server
