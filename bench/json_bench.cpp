// Reading a Print request is dominated by its base64 document: one JSON string of up to
// 48 MiB that must be scanned, not copied.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "protocol/client_message.h"

namespace {

std::string print_request(std::size_t document_size, bool escaped_slashes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string document;
  // One character in 64 is a slash, so escaping adds about document_size / 64 bytes; twice that is
  // set aside, which spares the large documents a reallocation.
  document.reserve(document_size + document_size / 32);
  for (std::size_t i = 0; i < document_size; ++i) {
    // 7 and 64 share no factor, so each block of 64 holds every character once, and i / 64 shifts
    // the order from block to block: the first slashes fall at i = 9 and i = 82.
    const char c = kAlphabet[(i * 7 + i / 64) % 64];
    if (c == '/' && escaped_slashes)
      document += "\\/";
    else
      document.push_back(c);
  }
  return R"({"type":"Print","job_id":"job-1","printer":null,"format":"pdf","data_base64":")" +
         document + R"(","session_token":"0123456789abcdef"})";
}

void BM_ReadPrintRequest(benchmark::State& state) {
  // Built once and kept beyond the loop, because the message read from it may hold a view into it.
  const std::string text = print_request(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    auto message = quillmar::protocol::read_client_message(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPrintRequest)->Arg(1 << 20)->Arg(48 << 20)->Unit(benchmark::kMillisecond);

// A client that escapes "/" makes the document a decoded copy.
void BM_ReadPrintRequestWithEscapes(benchmark::State& state) {
  const std::string text = print_request(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) {
    auto message = quillmar::protocol::read_client_message(text);
    benchmark::DoNotOptimize(message);
  }
  // Counts the text as sent, with the 786,432 backslashes that escaping adds to a 48 MiB document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPrintRequestWithEscapes)->Arg(48 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteString(benchmark::State& state) {
  // Nothing but x, which JSON does not escape, so only the plain path is measured.
  const std::string s(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string out;
    quillmar::json::append_string(out, s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_WriteString)->Arg(1 << 20);

}  // namespace
