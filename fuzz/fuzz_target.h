// Every fuzz target defines LLVMFuzzerTestOneInput. Built with libFuzzer by scripts/fuzz,
// and by default with replay_main.cpp, which runs a corpus through the same function so
// that the corpora are regression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A broken invariant: abort, so both libFuzzer and the replay report the input.
#define FUZZ_CHECK(condition)       \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
