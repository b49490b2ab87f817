// The stored pairing record: any bytes either fail with a description or read to a
// record that writes and reads back unchanged.
#include "fuzz_target.h"
#include "pairing/persisted_pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = quillmar::pairing::read_persisted_pairing(fuzz_text(data, size));
  if (!record) return 0;
  auto again = quillmar::pairing::read_persisted_pairing(
      quillmar::pairing::write_persisted_pairing(*record));
  FUZZ_CHECK(again && *again == *record);
  return 0;
}
