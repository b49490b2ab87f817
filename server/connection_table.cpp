/*
 * Decides which connections may stay open. admit() enters a connection as untrusted, and trust()
 * and set_busy() shield it from being closed by a later admit() or sweep(). Quiet time is worked
 * out only when one of those two looks at an entry, and untrusted_ must change with each entry
 * that comes, goes or becomes trusted.
 */
#include "server/connection_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quillmar::server {

std::size_t connection_cap(std::uint64_t soft_limit) {
  // A limit of 256 keeps 64 and allows 192; a limit of 4096 keeps 256 and allows 3840.
  const std::uint64_t reserve = std::min<std::uint64_t>(soft_limit / 4, 256);
  const std::uint64_t cap = soft_limit - reserve;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

std::size_t current_connection_cap() {
  rlimit limit{};
  // With no limit known, the table is in effect uncapped.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return connection_cap(limit.rlim_cur);
}

void ConnectionTable::look_at(Entry& e, Clock::time_point now) {
  // Quiet time starts at the look that notices new bytes, not at their arrival, so a connection
  // may stay somewhat longer than the limit.
  const std::uint64_t received = e.peer.received();
  if (received != e.seen) {
    e.seen = received;
    e.quiet_since = now;
  }
}

void ConnectionTable::close(Entries::iterator it, std::string_view reason) {
  // Out of the table first: the callback's socket completions run later, and remove()
  // then finds nothing.
  Peer peer = std::move(it->second.peer);
  // Must be read before the erase, which destroys the entry.
  if (!it->second.trusted) --untrusted_;
  entries_.erase(it);
  peer.close(reason);
}

std::optional<ConnectionTable::Id> ConnectionTable::admit(Peer peer, std::size_t cap,
                                                          Clock::time_point now) {
  if (entries_.size() >= cap) {
    auto quietest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      Entry& e = it->second;
      if (e.trusted || e.busy) continue;
      look_at(e, now);
      // The idle limit plays no part here. On a tie the lower id, the older connection, goes.
      if (quietest == entries_.end() || e.quiet_since < quietest->second.quiet_since) {
        quietest = it;
      }
    }
    if (quietest != entries_.end()) close(quietest, kClosedForRoom);
    // A limit lowered meanwhile can leave the table over the cap still: one close per
    // admission keeps the step short, and the new connection is refused until it fits.
    if (entries_.size() >= cap) return std::nullopt;
  }
  const Id id = next_++;
  Entry entry{.peer = std::move(peer), .quiet_since = now};
  // Bytes read before admission do not count as new ones later.
  entry.seen = entry.peer.received();
  entries_.emplace(id, std::move(entry));
  ++untrusted_;
  return id;
}

void ConnectionTable::remove(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (!it->second.trusted) --untrusted_;
  entries_.erase(it);
}

void ConnectionTable::trust(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.trusted) return;
  it->second.trusted = true;
  --untrusted_;
}

void ConnectionTable::set_busy(Id id, bool busy) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.busy = busy;
}

std::size_t ConnectionTable::sweep(Clock::time_point now) {
  std::size_t closed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (e.trusted || e.busy) {
      ++it;
      continue;
    }
    look_at(e, now);
    if (now - e.quiet_since < idle_limit_) {
      ++it;
      continue;
    }
    // Taken first, because close() erases the entry that it points to.
    auto next = std::next(it);
    close(it, kClosedIdle);
    ++closed;
    it = next;
  }
  return closed;
}

}  // namespace quillmar::server
