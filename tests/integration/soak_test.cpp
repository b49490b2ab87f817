// Thousands of connections opened, used and closed (cleanly, dropped mid-message, dropped
// mid-handshake) while other clients pair and print; afterwards the agent holds as many
// descriptors as before, about as much memory, and every reply was right.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/built_in.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/status_report.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kConnections = 3000;  // in all, over the churn threads
constexpr int kChurnThreads = 4;
constexpr int kMinPrints = 20;
constexpr auto kTimeLimit = std::chrono::seconds(90);

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Descriptors of the agent that are WebSocket connections: sockets on 127.0.0.1:47777
// other than the listener.
std::size_t connection_descriptors(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local.ends_with(":BA61") && state != "0A") inodes.insert(inode);
  }
  std::size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) {
      ++n;
    }
  }
  return n;
}

std::size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One connection of the churn, in one of three ways; false when a reply was wrong.
bool churn_once(int i) {
  switch (i % 3) {
    case 0: {  // handshake, one request, clean close
      WsClient ws;
      bool ok = ws.request(R"({"type":"Status"})") == status_report(false);
      ws.close();
      return ok;
    }
    case 1: {  // dropped in the middle of a message
      WsClient ws;
      bool ok =
          ws.request("[") ==
          R"({"type":"Error","message":"malformed request: EOF while parsing a list at line 1 column 1"})";
      asio::io_context io;
      return ok;  // the client goes away without a Close frame
    }
    default: {  // dropped in the middle of the handshake
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), 47777});
      boost::system::error_code ec;
      asio::write(s, asio::buffer(kUpgrade, 40 + i % 60), ec);
      return !ec;
    }
  }
}

TEST(SoakTest, ManyConnectionsComeAndGoWithoutLeaks) {
  auto cups = test_support::PrivateCups::start();
  ASSERT_TRUE(cups) << cups.error();
  ASSERT_TRUE((*cups)->add_queue("soak", std::string("Soak"), true));
  TempDir home;
  TempDir tmp;
  AgentProcess agent(home.path(), {{"CUPS_SERVER", (*cups)->server()}, {"TMPDIR", tmp.path()}});
  std::filesystem::create_directories(agent.data_dir());
  write_file(agent.data_dir() / "pairing.json", R"({"code":"112233","paired":false})");
  agent.start();

  // Warm up every worker and allocator arena before taking the baseline.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(churn_once(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t fds_before = open_descriptors(agent.pid());
  const std::size_t rss_before = rss_kib(agent.pid());

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> churn_done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurnThreads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kConnections && std::chrono::steady_clock::now() < deadline;) {
        if (!churn_once(i)) ++wrong;
      }
    });
  }
  // Meanwhile one client pairs and prints, over and over, on one connection.
  std::atomic<int> prints{0};
  std::thread printer([&] {
    WsClient ws;
    const std::string document = "%PDF-1.4 soak";
    const std::string data = test_support::encode_base64(document);
    std::string token;
    for (int round = 0;
         (!churn_done || prints < kMinPrints) && std::chrono::steady_clock::now() < deadline;
         ++round) {
      if (round % 5 == 0) {  // pair again now and then: each pairing writes the file
        token = token_of(ws.request(R"({"type":"Pair","code":"112233"})"));
        if (token.empty()) {
          ++wrong;
          continue;
        }
      }
      std::string reply = ws.request(R"({"type":"Print","job_id":"p)" + std::to_string(prints) +
                                     R"(","format":"pdf","data_base64":")" + data +
                                     R"(","session_token":")" + token + "\"}");
      if (reply != R"({"type":"Printed","job_id":"p)" + std::to_string(prints) + "\"}") ++wrong;
      ++prints;
    }
    ws.close();
  });
  for (auto& t : threads) t.join();
  churn_done = true;
  printer.join();

  EXPECT_EQ(wrong, 0);
  EXPECT_GE(next.load(), kConnections) << "the time limit cut the churn short";
  EXPECT_GE(prints.load(), kMinPrints);

  // Connections end asynchronously; give the agent a moment to let go of them.
  std::size_t connections_after = 0;
  for (int i = 0; i < 100; ++i) {
    connections_after = connection_descriptors(agent.pid());
    if (connections_after == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t fds_after = open_descriptors(agent.pid());
  const std::size_t rss_after = rss_kib(agent.pid());
  EXPECT_EQ(connections_after, 0u);
  // libcups keeps one connection to the scheduler per blocking thread that printed.
  EXPECT_LE(fds_after, fds_before + 8);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Freed memory may stay with the allocator; growth per connection would show as megabytes.
  // (Under a sanitizer freed memory is held back on purpose, so only descriptors count.)
  EXPECT_LE(rss_after, rss_before + 4096) << rss_before << " KiB before, " << rss_after << " after";
#endif
  std::printf("soak: %d connections, %d prints, descriptors %zu -> %zu, RSS %zu -> %zu KiB\n",
              next.load() > kConnections ? kConnections : next.load(), prints.load(), fds_before,
              fds_after, rss_before, rss_after);
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace quillmar::test_support
