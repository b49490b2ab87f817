// Many WebSocket connections to the real agent sending wrong codes at the same moment:
// the agent compares no more of them than its pairing state allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "server/request_error.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

constexpr int kConnections = 24;

using server::request_error;
using server::RequestFault;

std::string error_reply(const std::string& message) {
  return R"({"type":"Error","message":")" + message + "\"}";
}

class AgentPairingRaceTest : public ::testing::Test {
 protected:
  void start(const std::string& pairing_file) {
    std::filesystem::create_directories(agent_.data_dir());
    write_file(agent_.data_dir() / "pairing.json", pairing_file);
    agent_.start();
    for (int i = 0; i < kConnections; ++i) clients_.push_back(std::make_unique<WsClient>());
  }

  // Every connection sends `code` at once; the replies, in connection order.
  std::vector<std::string> race(const std::string& code) {
    std::latch ready(kConnections);
    std::vector<std::string> replies(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        replies[i] = clients_[i]->request(R"({"type":"Pair","code":")" + code + "\"}");
      });
    }
    for (auto& t : threads) t.join();
    return replies;
  }

  static long count(const std::vector<std::string>& replies, const std::string& reply) {
    return std::count(replies.begin(), replies.end(), reply);
  }

  TempDir home_;
  AgentProcess agent_{home_.path()};
  std::vector<std::unique_ptr<WsClient>> clients_;
};

TEST_F(AgentPairingRaceTest, ManyConnectionsUnpairedThenLockedOut) {
  start(R"({"code":"135790","paired":false})");
  const std::string invalid = error_reply(request_error(RequestFault::kInvalidCode));
  const std::string locked = error_reply(request_error(RequestFault::kLockedOut));

  // Five wrong codes are compared in all; everyone else is told the agent is locked.
  auto replies = race("000000");
  EXPECT_EQ(count(replies, invalid), 5);
  EXPECT_EQ(count(replies, locked), kConnections - 5);

  // Locked out: none is compared, the right code included.
  replies = race("000000");
  EXPECT_EQ(count(replies, locked), kConnections);
  replies = race("135790");
  EXPECT_EQ(count(replies, locked), kConnections);
}

TEST_F(AgentPairingRaceTest, ManyConnectionsThrottledComparedAtMostOncePerWindow) {
  start(R"({"code":"135790","paired":true})");
  const std::string invalid = error_reply(request_error(RequestFault::kInvalidCode));
  const std::string throttled = error_reply(request_error(RequestFault::kThrottled));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(clients_[0]->request(R"({"type":"Pair","code":"000000"})"), invalid);
  }
  // The back-off after the fifth is 1 s, then 2 s: a race that ends within 3 s of it
  // may reach at most one comparison, in the window that opens after the first second.
  const auto began = std::chrono::steady_clock::now();
  auto replies = race("000000");
  const auto took = std::chrono::steady_clock::now() - began;
  if (took >= std::chrono::seconds(3)) GTEST_SKIP() << "the race outlasted two back-offs";
  EXPECT_LE(count(replies, invalid), 1);
  EXPECT_EQ(count(replies, invalid) + count(replies, throttled), kConnections);
}

}  // namespace
}  // namespace quillmar::test_support
