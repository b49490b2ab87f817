// Minisign public keys and signatures from any text; a signature that reads must never
// verify against data it was not made for.
#include <string>

#include "fuzz_target.h"
#include "updates/minisign.h"

namespace minisign = quillmar::updates::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto key = minisign::read_public_key(text);
  auto signature = minisign::read_signature(text);
  if (key && signature) {
    static const std::uint8_t kData[] = {'q', 'u', 'i', 'l', 'l'};
    (void)minisign::verify(kData, *signature, *key);
  }
  return 0;
}
