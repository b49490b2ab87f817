#include "config/built_in.h"

#include "build_settings.h"
#include "config/embedded.h"

namespace quillmar::config {

namespace {

updates::UpdaterOptions updater_options() {
  updates::UpdaterOptions options;
  options.endpoints = {build::kUpdateEndpoint};
  options.pubkey = build::kUpdatePubkey;
  options.current_version = build::kVersion;
  options.arch = std::string(updates::build_arch());
  options.identifier = build::kAppId;
  options.ca_file = build::kUpdateCaFile;
  return options;
}

}  // namespace

std::vector<std::string> origins_for(std::string_view web_host, bool dev_origins) {
  std::vector<std::string> origins = {"https://" + std::string(web_host),
                                      "https://staging." + std::string(web_host)};
  if (dev_origins) origins.insert(origins.end(), std::begin(kDevOrigins), std::end(kDevOrigins));
  return origins;
}

std::vector<std::string> origins_for_list(std::string_view web_host,
                                          std::string_view dev_origin_list) {
  std::vector<std::string> origins = origins_for(web_host, false);
  for (std::size_t at = 0; at < dev_origin_list.size();) {
    std::size_t end = dev_origin_list.find(' ', at);
    if (end == std::string_view::npos) end = dev_origin_list.size();
    if (end > at) origins.emplace_back(dev_origin_list.substr(at, end - at));
    at = end + 1;
  }
  return origins;
}

AgentConfig built_in() {
  auto page = embedded::index_html();
  return AgentConfig{
      .version = build::kVersion,
      .identifier = build::kAppId,
      .allowed_origins = origins_for_list(build::kWebHost, build::kDevOriginList),
      .shell =
          {
              .product_name = kProductName,
              .identifier = build::kAppId,
              .version = build::kVersion,
              .window = {.width = 420, .height = 320, .visible = false, .resizable = false},
              .page = {reinterpret_cast<const char*>(page.data()), page.size()},
              .icon = {32, 32, embedded::icon_rgba()},
          },
      .updater = updater_options(),
  };
}

}  // namespace quillmar::config
