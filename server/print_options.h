// The optional keys of a Print request ("copies", "media", "scaling", "orientation",
// "render", "once") and of a PrintRaw request ("once"), checked once the sender counts as paired,
// in that order. The texts are in request_error.h.
#pragma once

#include <expected>
#include <string>

#include "print/job.h"
#include "protocol/client_message.h"

namespace quillmar::server {

// The options, or the text for the web app. Media names are kept to characters that cannot
// change what `lp -o media=` or a CUPS option list means.
std::expected<print::JobOptions, std::string> read_print_options(const protocol::Print& request);

// Whether the job_id is the job's idempotency key: "once" absent, null or false, or true.
std::expected<bool, std::string> read_once(const std::optional<json::Value>& once);

}  // namespace quillmar::server
