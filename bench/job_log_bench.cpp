// What remembering one job costs once the job log is full: a line is appended to the job
// file (1,000 jobs), and the file is written anew, whole, now and then; with "once", the
// job's pending line is appended first.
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

// The same with "once": claimed (its pending line appended), then settled as taken.
void JobLogPrintOnceWithAFullFile(benchmark::State& state) {
  quillmar::test_support::TempDir dir;
  quillmar::print::JobLog log(dir / "jobs.txt");
  int n = 0;
  for (; n < static_cast<int>(quillmar::print::kJobLogSize); ++n) {
    log.remember("order-" + std::to_string(n) + "-label", {"Zebra_ZD420", n + 1});
  }
  for (auto _ : state) {
    const std::string id = "order-" + std::to_string(n) + "-label";
    auto claim = log.claim(id);
    benchmark::DoNotOptimize(claim);
    log.settle(id, quillmar::print::JobRef{"Zebra_ZD420", n + 1});
    ++n;
  }
}
BENCHMARK(JobLogPrintOnceWithAFullFile)->Unit(benchmark::kMillisecond);

}  // namespace
