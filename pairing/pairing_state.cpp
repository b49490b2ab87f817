/*
 * Mints codes and tokens with libsodium and decides each pairing attempt. pair() goes through
 * lock-out, back-off and comparison in that order; a wrong code raises both counters, a right one
 * sets paired_, clears the consecutive count and stores the token that has_session() later looks
 * for. Until the first success the total count can close pairing; from then on the consecutive
 * count only delays it.
 */
#include "pairing/pairing_state.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "base/diag.h"

namespace quillmar::pairing {

namespace {

void init_sodium() {
  // Idempotent and thread-safe; fails only without a usable random source.
  if (sodium_init() < 0) {
    diag::line("no usable random source");
    std::abort();
  }
}

// Compares without stopping at the first difference, so the time taken does not
// depend on where two codes or tokens differ. Lengths are public.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t to_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string format_code(std::uint32_t draw) {
  char buf[16];
  // A draw of 42 gives "000042"; the modulo keeps a larger draw to six digits, so 1234567 gives
  // "234567".
  std::snprintf(buf, sizeof buf, "%06u", draw % 1000000u);
  return buf;
}

bool is_pairing_code(std::string_view code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string mint_token() {
  init_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(64, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    token[2 * i] = kHex[bytes[i] >> 4];
    token[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return token;
}

// Four wrong codes give no wait, five give 1 s, seven 4 s, ten 32 s and eleven the full 60 s. The
// early return also keeps the shift small, however high the count climbs.
std::chrono::milliseconds backoff_after(std::uint32_t consecutive) {
  using std::chrono::milliseconds;
  if (consecutive < kLockoutAttempts) return milliseconds(0);
  std::uint32_t doublings = consecutive - kLockoutAttempts;
  if (doublings >= 6) return milliseconds(60'000);  // 2^6 s already passes the cap
  return std::min(milliseconds(1000LL << doublings), milliseconds(60'000));
}

PairingState::PairingState(std::string code, bool paired, Clock clock)
    : code_(std::move(code)), paired_(paired), clock_(std::move(clock)) {}

// Atomics and mutexes cannot be moved, so the values are loaded one by one and the new state gets
// a mutex of its own. The other state's lock is not taken, hence no thread may be using it.
PairingState::PairingState(PairingState&& other) noexcept
    : code_(std::move(other.code_)),
      paired_(other.paired_.load()),
      failed_attempts_(other.failed_attempts_.load()),
      consecutive_failures_(other.consecutive_failures_.load()),
      last_failure_ns_(other.last_failure_ns_.load()),
      clock_(std::move(other.clock_)),
      sessions_(std::move(other.sessions_)) {}

PairingState PairingState::generate(Clock clock) {
  init_sodium();
  // randombytes_uniform draws evenly from 0 to 999999, so every code is equally likely.
  return PairingState(format_code(randombytes_uniform(1000000)), false, std::move(clock));
}

std::chrono::steady_clock::time_point PairingState::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool PairingState::throttled() const {
  if (!paired()) return false;
  auto wait = backoff_after(consecutive_failures_.load());
  if (wait.count() == 0) return false;
  // Refused attempts do not touch last_failure_ns_, so they never lengthen the wait. After a fifth
  // wrong code in a row, an attempt 0.4 s later is refused and one exactly 1 s later is compared.
  auto since = std::chrono::nanoseconds(to_ns(now()) - last_failure_ns_.load());
  return since < wait;
}

std::expected<std::string, Refusal> PairingState::pair(std::string_view submitted) {
  std::lock_guard lock(mutex_);
  if (locked()) return std::unexpected(Refusal::kLockedOut);
  if (throttled()) return std::unexpected(Refusal::kThrottled);
  if (!same_bytes(submitted, code_)) {
    failed_attempts_.fetch_add(1);
    // Stored before the count is raised: throttled() reads the count first and without the lock,
    // so a reader that sees the new count also sees the new time.
    last_failure_ns_.store(to_ns(now()));
    consecutive_failures_.fetch_add(1);
    return std::unexpected(Refusal::kWrongCode);
  }
  // failed_attempts_ keeps its total; once paired_ is true, locked() is false whatever the total.
  paired_.store(true);
  consecutive_failures_.store(0);
  std::string token = mint_token();
  // The seventeenth token pushes out the first, whose holder then has to pair again.
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(token);
  return token;
}

bool PairingState::has_session(std::string_view token) const {
  std::lock_guard lock(mutex_);
  bool found = false;
  // No early exit: each stored token is compared even after a match, so the time taken does not
  // tell which one matched.
  for (const auto& s : sessions_) found |= same_bytes(s, token);
  return found;
}

}  // namespace quillmar::pairing
