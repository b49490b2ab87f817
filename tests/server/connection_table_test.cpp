// The connection cap and the idle close, on a table of stand-in peers and a made-up clock.
#include "server/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillmar::server {
namespace {

using Clock = ConnectionTable::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

// Peers by name: how much each has sent, and which the table closed, with the reason.
struct Peers {
  std::map<std::string, std::uint64_t> received;
  std::vector<std::string> closed;

  ConnectionTable::Peer peer(const std::string& name) {
    received[name] = 0;
    return {.received = [this, name] { return received.at(name); },
            .close =
                [this, name](std::string_view reason) {
                  closed.push_back(name + ": " + std::string(reason));
                }};
  }
};

const Clock::time_point t0{std::chrono::hours(1)};

TEST(ConnectionCap, KeepsAQuarterOfTheLimitUpTo256) {
  const std::pair<std::uint64_t, std::size_t> rows[] = {
      {0, 0}, {3, 3}, {4, 3}, {256, 192}, {1024, 768}, {1025, 769}, {2048, 1792}, {524288, 524032}};
  for (auto [limit, cap] : rows) EXPECT_EQ(connection_cap(limit), cap) << limit;
}

// At the cap the untrusted connection quiet for longest makes room; a trusted or busy
// one never does, and with none to close the new connection is refused.
TEST(ConnectionTable, AtTheCapClosesTheQuietestUntrustedOrRefuses) {
  Peers peers;
  ConnectionTable table;
  auto a = table.admit(peers.peer("a"), 3, t0);
  auto b = table.admit(peers.peer("b"), 3, t0 + seconds(1));
  auto c = table.admit(peers.peer("c"), 3, t0 + seconds(2));
  ASSERT_TRUE(a && b && c);
  peers.received["a"] = 100;  // a sends: now b is the quietest

  auto d = table.admit(peers.peer("d"), 3, t0 + seconds(3));
  ASSERT_TRUE(d);
  EXPECT_EQ(peers.closed, std::vector<std::string>{std::string("b: ") + kClosedForRoom});
  EXPECT_EQ(table.size(), 3u);
  table.remove(*b);  // its task ends later: nothing more happens
  EXPECT_EQ(table.size(), 3u);

  table.trust(*a);
  table.set_busy(*c, true);
  auto e = table.admit(peers.peer("e"), 3, t0 + seconds(4));
  ASSERT_TRUE(e);
  EXPECT_EQ(peers.closed.back(), std::string("d: ") + kClosedForRoom);
  table.trust(*e);

  // a and e trusted, c busy: nothing to close.
  EXPECT_FALSE(table.admit(peers.peer("f"), 3, t0 + seconds(5)));
  EXPECT_EQ(peers.closed.size(), 2u);
  table.set_busy(*c, false);
  EXPECT_TRUE(table.admit(peers.peer("g"), 3, t0 + seconds(6)));
  EXPECT_EQ(peers.closed.back(), std::string("c: ") + kClosedForRoom);

  // A limit lowered under what is open: one close per admission, refused until it fits.
  EXPECT_FALSE(table.admit(peers.peer("h"), 1, t0 + seconds(7)));
  EXPECT_EQ(peers.closed.back(), std::string("g: ") + kClosedForRoom);
  EXPECT_EQ(table.size(), 2u);
}

// Only untrusted, idle connections quiet for the limit are closed; sending anything, a
// request being answered or a session keeps a connection open.
TEST(ConnectionTable, SweepClosesUntrustedConnectionsQuietForTheLimit) {
  Peers peers;
  ConnectionTable table(minutes(5));
  auto quiet = table.admit(peers.peer("quiet"), 100, t0);
  auto talking = table.admit(peers.peer("talking"), 100, t0);
  auto trusted = table.admit(peers.peer("trusted"), 100, t0);
  auto busy = table.admit(peers.peer("busy"), 100, t0);
  auto late = table.admit(peers.peer("late"), 100, t0 + minutes(3));
  ASSERT_TRUE(quiet && talking && trusted && busy && late);
  table.trust(*trusted);
  table.set_busy(*busy, true);
  EXPECT_TRUE(table.has_untrusted());

  EXPECT_EQ(table.sweep(t0 + minutes(4)), 0u);
  peers.received["talking"] = 1;  // seen at the next look: quiet from then on
  EXPECT_EQ(table.sweep(t0 + minutes(5)), 1u);
  EXPECT_EQ(peers.closed, std::vector<std::string>{std::string("quiet: ") + kClosedIdle});

  EXPECT_EQ(table.sweep(t0 + minutes(8)), 1u);  // late, 5 minutes after it came
  EXPECT_EQ(peers.closed.back(), std::string("late: ") + kClosedIdle);
  EXPECT_EQ(table.sweep(t0 + minutes(10)), 1u);
  EXPECT_EQ(peers.closed.back(), std::string("talking: ") + kClosedIdle);

  EXPECT_EQ(table.sweep(t0 + minutes(60)), 0u);
  table.set_busy(*busy, false);
  table.remove(*busy);
  EXPECT_FALSE(table.has_untrusted());
  EXPECT_EQ(table.size(), 1u);
  table.remove(*trusted);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace quillmar::server
