// The update feed's manifest from any body, then the platform lookup.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = quillmar::updates::read_manifest(fuzz_text(data, size));
  if (!manifest) return 0;
  const std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
  auto entry = quillmar::updates::select_platform(*manifest, keys);
  if (entry) FUZZ_CHECK(!entry->url.empty());
  return 0;
}
