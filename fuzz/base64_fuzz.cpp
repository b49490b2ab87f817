// The base64 decoder: every kernel the machine has gives the scalar kernel's answer,
// decoded bytes or exact error text alike.
#include <string>

#include "base/base64.h"
#include "fuzz_target.h"

using namespace quillmar::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  std::string scalar_out(decoded_capacity(size), '\0');
  auto scalar = detail::decode_into_with(detail::Kernel::kScalar, text, scalar_out);
  for (auto kernel : {detail::Kernel::kSsse3, detail::Kernel::kAvx2}) {
    if (!detail::kernel_available(kernel)) continue;
    std::string out(decoded_capacity(size), '\0');
    auto result = detail::decode_into_with(kernel, text, out);
    FUZZ_CHECK(result.has_value() == scalar.has_value());
    if (result) {
      FUZZ_CHECK(*result == *scalar && out.compare(0, *result, scalar_out, 0, *scalar) == 0);
    } else {
      FUZZ_CHECK(result.error() == scalar.error());
    }
  }
  return 0;
}
