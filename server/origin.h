// Which browser pages may open a connection, by the Origin header of the handshake.
// Pure and stateless; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::server {

enum class OriginDecision { kAccept, kRefuse };

// origin: the first Origin header's value, or nothing when the request has none.
// No header, or a value that is not visible ASCII and tabs, is accepted: such clients
// are not browsers and still have to pair. Otherwise only an exact match of one of allowed
// (the configuration's list) is accepted.
OriginDecision check_origin(std::optional<std::string_view> origin,
                            std::span<const std::string> allowed);

// The complete refusal written to the socket before it is closed.
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\n\r\nforbidden origin";

}  // namespace quillmar::server
