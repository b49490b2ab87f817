#include "server/origin.h"

#include "build_settings.h"

namespace quillmar::server {

std::vector<std::string> origins_for(std::string_view web_host, bool dev_origins) {
  std::vector<std::string> origins = {"https://" + std::string(web_host),
                                      "https://staging." + std::string(web_host)};
  if (dev_origins) origins.insert(origins.end(), std::begin(kDevOrigins), std::end(kDevOrigins));
  return origins;
}

const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = origins_for(build::kWebHost, build::kDevOrigins);
  return origins;
}

OriginDecision check_origin(std::optional<std::string_view> origin,
                            std::span<const std::string> allowed) {
  if (!origin) return OriginDecision::kAccept;
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return OriginDecision::kAccept;
  }
  for (const auto& entry : allowed) {
    if (*origin == entry) return OriginDecision::kAccept;
  }
  return OriginDecision::kRefuse;
}

OriginDecision check_origin(std::optional<std::string_view> origin) {
  return check_origin(origin, allowed_origins());
}

}  // namespace quillmar::server
