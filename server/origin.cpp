/*
 * Accepts a missing or unprintable origin at once, and compares others byte for byte, case
 * included; an empty value is refused unless listed.
 */
#include "server/origin.h"

namespace quillmar::server {

OriginDecision check_origin(std::optional<std::string_view> origin,
                            std::span<const std::string> allowed) {
  if (!origin) return OriginDecision::kAccept;
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return OriginDecision::kAccept;
  }
  for (const auto& one : allowed) {
    if (*origin == one) return OriginDecision::kAccept;
  }
  return OriginDecision::kRefuse;
}

}  // namespace quillmar::server
