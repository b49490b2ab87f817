// One print request end to end: decode, look the printer up, submit to a private CUPS
// scheduler (scripts/cups) whose raw queue stores the bytes.
//   build/bench/benchmarks --benchmark_filter=Dispatch
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <stdlib.h>

#include <string>

#include "print/dispatch.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"

namespace {

using quillmar::test_support::PrivateCups;

void DispatchToPrivateScheduler(benchmark::State& state) {
  auto cups = PrivateCups::start();
  if (!cups) {
    state.SkipWithError(cups.error().c_str());
    return;
  }
  if (auto added = (*cups)->add_queue("bench", "Bench Printer", true); !added) {
    state.SkipWithError(added.error().c_str());
    return;
  }
  ::setenv("CUPS_SERVER", (*cups)->server().c_str(), 1);
  cupsSetServer((*cups)->server().c_str());
  std::string document = "%PDF-1.4\n";
  document.resize(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string payload = quillmar::test_support::encode_base64(document);
  for (auto _ : state) {
    auto result = quillmar::print::dispatch("Bench Printer", "pdf", payload);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  cupsSetServer(nullptr);
}
BENCHMARK(DispatchToPrivateScheduler)
    ->Arg(64 << 10)
    ->Arg(4 << 20)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
