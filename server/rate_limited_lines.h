// Diagnostic lines of one kind (a connection ended with an error, say) written at a
// bounded rate: a burst, then one line per refill period; what is left out is counted and
// said on the next line written.
//
// One thread at a time (the server's network thread): no lock. Times come from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::server {

class RateLimitedLines {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimitedLines(std::size_t burst, Clock::duration refill) : burst_(burst), refill_(refill) {}

  // The line to write now (with the count of lines left out before it, if any), or
  // nothing when this one is left out.
  std::optional<std::string> admit(std::string line, Clock::time_point now);

 private:
  std::size_t burst_;
  Clock::duration refill_;
  std::size_t tokens_ = burst_;
  Clock::time_point filled_;  // the time up to which refills were counted
  std::uint64_t left_out_ = 0;
};

}  // namespace quillmar::server
