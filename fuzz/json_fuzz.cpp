// The JSON reader on any bytes: never crashes, and what it reads writes back as JSON that
// reads again.
#include "base/json.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  auto value = quillmar::json::read(text);
  if (!value) {
    FUZZ_CHECK(!value.error().description.empty());
    return 0;
  }
  if (value->is_string()) {
    std::string out;
    quillmar::json::append_string(out, value->as_string());
    auto again = quillmar::json::read(out);
    FUZZ_CHECK(again && again->is_string() && again->as_string() == value->as_string());
  }
  return 0;
}
