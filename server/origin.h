// Which browser pages may open a connection, by the Origin header of the handshake.
// Pure and stateless; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::server {

// The local development server's origins. A build admits them only when made with
// QUILLMAR_DEV_ORIGINS (scripts/run, the tests and the demo): in a release they would let
// any program serving port 3000 of the machine talk to the agent.
inline constexpr std::string_view kDevOrigins[] = {"http://localhost:3000",
                                                   "http://127.0.0.1:3000"};

// https://<web host>, https://staging.<web host>, then the development origins if asked for.
std::vector<std::string> origins_for(std::string_view web_host, bool dev_origins);

// The origins of this build: its web host, and the development origins if it was made
// with them.
const std::vector<std::string>& allowed_origins();

enum class OriginDecision { kAccept, kRefuse };

// origin: the first Origin header's value, or nothing when the request has none.
// No header, or a value that is not visible ASCII and tabs, is accepted: such clients
// are not browsers and still have to pair. Otherwise only an exact match with one of
// `allowed` is accepted.
OriginDecision check_origin(std::optional<std::string_view> origin,
                            std::span<const std::string> allowed);
// The same against allowed_origins().
OriginDecision check_origin(std::optional<std::string_view> origin);

// The complete refusal written to the socket before it is closed.
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\n\r\nforbidden origin";

}  // namespace quillmar::server
