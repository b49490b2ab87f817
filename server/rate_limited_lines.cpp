/*
 * Refills a token count from the caller's clock, then spends one token per line admitted or counts
 * the line as left out.
 */
#include "server/rate_limited_lines.h"

#include <algorithm>

namespace quillmar::server {

std::optional<std::string> RateLimitedLines::admit(std::string line, Clock::time_point now) {
  if (tokens_ == burst_) {
    filled_ = now;  // full: refills count from here
  } else if (now > filled_) {
    const auto periods = static_cast<std::size_t>((now - filled_) / refill_);
    const std::size_t added = std::min(periods, burst_ - tokens_);
    tokens_ += added;
    // The unfinished part of a period is kept: with a 3 s refill, 7 s adds 2 tokens and moves
    // filled_ by 6 s.
    filled_ = tokens_ == burst_ ? now : filled_ + refill_ * static_cast<Clock::rep>(added);
  }
  if (tokens_ == 0) {
    ++left_out_;
    return std::nullopt;
  }
  --tokens_;
  if (left_out_ > 0) {
    line += " (left out before it: " + std::to_string(left_out_) + ")";
    left_out_ = 0;
  }
  return line;
}

}  // namespace quillmar::server
