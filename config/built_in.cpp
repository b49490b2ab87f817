#include "config/built_in.h"

#include "build_settings.h"
#include "config/embedded.h"

namespace quillmar::config {

shell::Config built_in() {
  auto page = embedded::index_html();
  return shell::Config{
      .product_name = kProductName,
      .identifier = build::kAppId,
      .window = {.width = 420, .height = 320, .visible = false, .resizable = false},
      .page = {reinterpret_cast<const char*>(page.data()), page.size()},
      .icon = {32, 32, embedded::icon_rgba()},
  };
}

}  // namespace quillmar::config
