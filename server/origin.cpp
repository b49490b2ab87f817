#include "server/origin.h"

#include "build_settings.h"

namespace quillmar::server {

const std::array<std::string, 4>& allowed_origins() {
  static const std::array<std::string, 4> origins = {
      std::string("https://") + build::kWebHost,
      std::string("https://staging.") + build::kWebHost,
      "http://localhost:3000",
      "http://127.0.0.1:3000",
  };
  return origins;
}

OriginDecision check_origin(std::optional<std::string_view> origin) {
  if (!origin) return OriginDecision::kAccept;
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return OriginDecision::kAccept;
  }
  for (const auto& allowed : allowed_origins()) {
    if (*origin == allowed) return OriginDecision::kAccept;
  }
  return OriginDecision::kRefuse;
}

}  // namespace quillmar::server
