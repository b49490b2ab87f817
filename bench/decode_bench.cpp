// The work the agent does on a large Print request before it reaches CUPS, on one core:
// read the JSON text (the document is a view into it), check the whole payload, and
// decode it a piece of 192 KiB at a time into one reused buffer, as dispatch does before
// writing each piece to the submission file; beside memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "protocol/client_message.h"
#include "support/base64_encode.h"

namespace {

const std::string& print_message() {
  static const std::string text = [] {
    std::string document(36u << 20, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : document) c = static_cast<char>(rng());
    return R"({"type":"Print","job_id":"job-1","printer":"Bench","format":"pdf","data_base64":")" +
           quillmar::test_support::encode_base64(document) +
           R"(","session_token":"0123456789abcdef0123456789abcdef"})";
  }();
  return text;
}

void ReadAndDecodePrint(benchmark::State& state) {
  const std::string& text = print_message();
  std::vector<char> piece(192 * 1024);
  for (auto _ : state) {
    auto message = quillmar::protocol::read_client_message(text);
    const auto& print = std::get<quillmar::protocol::Print>(*message);
    if (!quillmar::base64::validate(print.data_base64.view())) {
      state.SkipWithError("invalid payload");
      break;
    }
    quillmar::base64::Decoder decoder(print.data_base64.view());
    while (!decoder.done()) {
      auto n = decoder.next(piece);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadAndDecodePrint)->Unit(benchmark::kMillisecond);

void MemcpyPrint(benchmark::State& state) {
  const std::string& text = print_message();
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(MemcpyPrint)->Unit(benchmark::kMillisecond);

}  // namespace
