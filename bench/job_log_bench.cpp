// What remembering one job costs once the job log is full: the whole file (1,000 jobs) is
// written again, atomically.
//   build/bench/benchmarks --benchmark_filter=JobLog
#include <benchmark/benchmark.h>

#include <string>

#include "print/job_log.h"
#include "support/temp_dir.h"

namespace {

void JobLogRememberWithAFullFile(benchmark::State& state) {
  quillmar::testing::TempDir dir;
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

}  // namespace
