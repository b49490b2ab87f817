// The connections one server holds open: a cap that keeps descriptors in reserve for
// printing and update runs, and the close of connections that never showed a session
// and went quiet.
//
// Network thread only: the table has no lock; the server and its connections use it from
// the one network thread, and the close callbacks it calls run there. Times come from
// the caller, so the policy can be tested with a made-up clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace quillmar::server {

// A connection that never showed a session and sent nothing for this long is closed: long
// enough for a page that waits while its user types the pairing code.
inline constexpr std::chrono::minutes kUntrustedIdleLimit{5};
// How often the idle limit is checked, only while untrusted connections are open.
inline constexpr std::chrono::seconds kIdleSweepPeriod{60};

// Connections allowed under a soft descriptor limit: what is left once min(limit / 4, 256)
// descriptors are kept for printing, update runs and the agent's own files.
std::size_t connection_cap(std::uint64_t soft_limit);
// connection_cap() of the process's soft RLIMIT_NOFILE now.
std::size_t current_connection_cap();

// Reasons given to a connection's close callback.
inline constexpr char kClosedIdle[] = "no session and idle for 5 minutes";
inline constexpr char kClosedForRoom[] =
    "no session and idle, closed to make room at the connection cap";

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  struct Peer {
    std::function<std::uint64_t()> received;             // bytes read from it so far
    std::function<void(std::string_view reason)> close;  // closes its socket at once
  };

  explicit ConnectionTable(Clock::duration idle_limit = kUntrustedIdleLimit)
      : idle_limit_(idle_limit) {}

  // Takes a new connection while the table holds fewer than `cap`. At the cap it first
  // closes the untrusted idle connection that has been quiet longest; when there is none,
  // nothing: the new connection is to be refused.
  std::optional<Id> admit(Peer peer, std::size_t cap, Clock::time_point now);
  // When the connection has ended; an id the table closed itself is ignored.
  void remove(Id id);
  // It showed a valid session token or paired: the table never closes it.
  void trust(Id id);
  // While a request of it is being answered, it is not idle.
  void set_busy(Id id, bool busy);
  // Closes every untrusted idle connection quiet for the idle limit; returns how many.
  std::size_t sweep(Clock::time_point now);

  bool has_untrusted() const { return untrusted_ > 0; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Peer peer;
    bool trusted = false;
    bool busy = false;
    std::uint64_t seen = 0;         // received() when last looked at
    Clock::time_point quiet_since;  // when received() last changed
  };
  using Entries = std::map<Id, Entry>;

  // Brings quiet_since up to date with what the peer sent since it was last looked at.
  static void look_at(Entry& e, Clock::time_point now);
  void close(Entries::iterator it, std::string_view reason);

  Clock::duration idle_limit_;
  Entries entries_;
  std::size_t untrusted_ = 0;
  Id next_ = 0;
};

}  // namespace quillmar::server
