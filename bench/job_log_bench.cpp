// What remembering one job costs once the job log is full: the whole file (1,000 jobs) is
// written again, atomically; with "once", a line is appended first.
//   build/bench/benchmarks --benchmark_filter=JobLog
#include <benchmark/benchmark.h>

#include <string>

#include "print/job_log.h"
#include "support/temp_dir.h"

namespace {

void JobLogRememberWithAFullFile(benchmark::State& state) {
  quillmar::test_support::TempDir dir;
  quillmar::print::JobLog log(dir / "jobs.txt");
  int n = 0;
  for (; n < static_cast<int>(quillmar::print::kJobLogSize); ++n) {
    log.remember("order-" + std::to_string(n) + "-label", {"Zebra_ZD420", n + 1});
  }
  for (auto _ : state) {
    log.remember("order-" + std::to_string(n) + "-label", {"Zebra_ZD420", n + 1});
    ++n;
  }
}
BENCHMARK(JobLogRememberWithAFullFile)->Unit(benchmark::kMillisecond);

// The same with "once": the job is appended as pending before the print, then written whole.
void JobLogPrintOnceWithAFullFile(benchmark::State& state) {
  quillmar::test_support::TempDir dir;
  quillmar::print::JobLog log(dir / "jobs.txt");
  int n = 0;
  for (; n < static_cast<int>(quillmar::print::kJobLogSize); ++n) {
    log.remember("order-" + std::to_string(n) + "-label", {"Zebra_ZD420", n + 1});
  }
  using Outcome = std::expected<std::optional<quillmar::print::JobRef>, std::string>;
  auto find = [](std::string_view) -> Outcome { return std::nullopt; };
  for (auto _ : state) {
    const int number = n + 1;
    auto print = [number](std::string_view) -> Outcome {
      return quillmar::print::JobRef{"Zebra_ZD420", number};
    };
    benchmark::DoNotOptimize(log.print_once("order-" + std::to_string(n) + "-label", print, find));
    ++n;
  }
}
BENCHMARK(JobLogPrintOnceWithAFullFile)->Unit(benchmark::kMillisecond);

}  // namespace
