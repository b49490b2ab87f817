// The bounded rate of a kind of line, on a made-up clock.
#include "server/rate_limited_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::server {
namespace {

using Clock = RateLimitedLines::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0{std::chrono::hours(1)};

// Each step: a line offered at a time (ms after t0) and what is written, "" for nothing.
TEST(RateLimitedLines, ABurstThenOneAPeriodAndTheCountOfWhatWasLeftOut) {
  RateLimitedLines lines(3, seconds(2));
  struct Step {
    int at_ms;
    std::string written;
  };
  const Step steps[] = {
      {0, "x"},
      {0, "x"},
      {10, "x"},  // the burst
      {20, ""},
      {1000, ""},                           // left out
      {2000, "x (left out before it: 2)"},  // one refill since the first
      {2500, ""},
      {4000, "x (left out before it: 1)"},
      {4001, ""},
      {30000, "x (left out before it: 1)"},  // full again after a quiet while
      {30000, "x"},
      {30000, "x"},
      {30000, ""},
  };
  int i = 0;
  for (const Step& s : steps) {
    auto written = lines.admit("x", t0 + milliseconds(s.at_ms));
    EXPECT_EQ(written.value_or(""), s.written) << "step " << i;
    ++i;
  }
}

}  // namespace
}  // namespace quillmar::server
