// Decoding a large print payload against plain copying of the same decoded size.
//   build/bench/benchmarks --benchmark_filter=Base64
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

// A multiple of 3, so the base64 text is exactly 67,108,864 characters (50,331,648 / 3 * 4) and
// needs no padding.
constexpr std::size_t kDecodedSize = 48u << 20;

// The text is built by the first call and shared by the decoding benchmarks, which fetch it before
// their timed loops, so making it is not measured.
const std::string& payload() {
  static const std::string text = [] {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A fixed seed gives the same characters on every run, so runs can be compared.
    std::mt19937 rng(7);
    std::string out(kDecodedSize / 3 * 4, 'A');
    for (char& c : out) c = kAlphabet[rng() & 63];
    return out;
  }();
  return text;
}

void Base64Decode(benchmark::State& state) {
  using quillmar::base64::detail::Kernel;
  const auto kernel = static_cast<Kernel>(state.range(0));
  // The kernel number comes from the Arg list; one this CPU lacks is reported and left before the
  // timed loop, so it is never run.
  if (!quillmar::base64::detail::kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const std::string& text = payload();
  // Allocated and filled with zeros before the loop, so the timing leaves out the allocation and
  // the first touch of its pages.
  std::vector<char> out(quillmar::base64::decoded_capacity(text.size()));
  for (auto _ : state) {
    auto n = quillmar::base64::detail::decode_into_with(kernel, text, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts decoded bytes, not base64 characters, so that the rate compares directly with the
  // memcpy yardsticks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64Decode)->Arg(0)->Arg(1)->Arg(2)->ArgName("kernel")->Unit(benchmark::kMillisecond);

// As dispatch decodes: a piece of 192 KiB at a time into one reused buffer.
void Base64DecodeInPieces(benchmark::State& state) {
  using quillmar::base64::detail::Kernel;
  const auto kernel = static_cast<Kernel>(state.range(0));
  if (!quillmar::base64::detail::kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const std::string& text = payload();
  // 192 KiB is 196,608 bytes, a multiple of 3: a full piece stands for 262,144 characters, and 256
  // of them make up the payload.
  std::vector<char> piece(192 * 1024);
  for (auto _ : state) {
    quillmar::base64::Decoder decoder(text, kernel);
    while (!decoder.done()) {
      auto n = decoder.next(piece);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64DecodeInPieces)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("kernel")
    ->Unit(benchmark::kMillisecond);

// The check dispatch makes before it looks the printer up.
void Base64Validate(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto valid = quillmar::base64::validate(text);
    benchmark::DoNotOptimize(valid);
  }
  // Rated by the decoded size like the others, though the text checked is a third longer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64Validate)->Unit(benchmark::kMillisecond);

// A new string, as decode() gives.
void Base64DecodeToString(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto decoded = quillmar::base64::decode(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64DecodeToString)->Unit(benchmark::kMillisecond);

void Base64MemcpyYardstick(benchmark::State& state) {
  // Both buffers are written here, before the loop, so the copying does not pay for fresh pages.
  std::vector<char> from(kDecodedSize, 'x'), to(kDecodedSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kDecodedSize);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64MemcpyYardstick)->Unit(benchmark::kMillisecond);

// Copying into a new string of the same size: the yardstick for Base64DecodeToString, which
// also pays for faulting in fresh pages.
void Base64MemcpyToNewStringYardstick(benchmark::State& state) {
  std::vector<char> from(kDecodedSize, 'x');
  for (auto _ : state) {
    std::string to;
    // resize() would first fill the string with zeros, a second pass over the memory; here the
    // lambda writes the bytes and returns the final length.
    to.resize_and_overwrite(kDecodedSize, [&](char* p, std::size_t n) {
      std::memcpy(p, from.data(), n);
      return n;
    });
    benchmark::DoNotOptimize(to);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDecodedSize));
}
BENCHMARK(Base64MemcpyToNewStringYardstick)->Unit(benchmark::kMillisecond);

}  // namespace
