// Who may use the agent: the pairing code, the session tokens handed out for it, the
// count of wrong codes and whether a pairing ever succeeded.
//
// One instance per process, created before it is shared and then used from any thread.
// Every change happens under mutex_, the pairing lock: a Pair is checked against the
// lock-out and the back-off, compared and counted in one step, so however many connections
// send codes at once, a locked-out agent compares none and a throttled one at most one per
// back-off window. The atomics let the tray, the status window and Status read without the
// lock. code() never changes after construction. The pairing file is pairing_file.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::pairing {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::uint32_t kLockoutAttempts = 5;

// A new session token: 32 random bytes as 64 lowercase hexadecimal digits.
std::string mint_token();

// A six-digit code, zero-padded, for a draw from 0 to 999999.
std::string format_code(std::uint32_t draw);

// Whether `code` is a pairing code: six ASCII digits. A pairing file holding anything
// else is corrupt.
bool is_pairing_code(std::string_view code);

// Why pair() gave no token.
enum class Refusal {
  kLockedOut,  // never paired and five wrong codes given: closed for this run
  kThrottled,  // paired, inside the back-off after wrong codes in a row
  kWrongCode,  // compared and counted
};

class PairingState {
 public:
  // clock drives the back-off for wrong codes once paired; tests pass their own.
  PairingState(std::string code, bool paired, Clock clock = {});
  PairingState(PairingState&& other) noexcept;  // only before the state is shared
  PairingState& operator=(PairingState&&) = delete;

  // A fresh state with a newly minted code.
  static PairingState generate(Clock clock = {});

  // A new session token for the right code, or why not. One step under the pairing lock:
  // when locked out or throttled nothing is compared or counted.
  std::expected<std::string, Refusal> pair(std::string_view submitted);

  bool has_session(std::string_view token) const;

  const std::string& code() const { return code_; }
  bool paired() const { return paired_.load(); }
  std::uint32_t failed_attempts() const { return failed_attempts_.load(); }

  // Never paired and five wrong codes given: pairing is closed for this run.
  bool locked() const { return !paired() && failed_attempts() >= kLockoutAttempts; }

  // Paired, and the back-off after five or more consecutive wrong codes has not yet run
  // out: a Pair now is refused without comparing or counting.
  bool throttled() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  std::string code_;  // fixed once shared
  // Written under mutex_ only; atomic so that they can be read without it.
  std::atomic<bool> paired_;
  std::atomic<std::uint32_t> failed_attempts_{0};
  // Wrong codes since the last success, and when the last one came (steady-clock ns);
  // they drive the back-off once paired.
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::int64_t> last_failure_ns_{0};
  Clock clock_;

  mutable std::mutex mutex_;           // the pairing lock; has_session() reads under it
  std::vector<std::string> sessions_;  // guarded by mutex_, oldest first
};

// The back-off before the next Pair is considered, after `consecutive` wrong codes in a
// row while paired: none below five, then 1 s doubling with each further one, at most 60 s.
std::chrono::milliseconds backoff_after(std::uint32_t consecutive);

}  // namespace quillmar::pairing
