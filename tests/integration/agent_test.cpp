// The real agent, started headless with a private home, over real sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "config/built_in.h"
#include "support/agent_process.h"
#include "support/held_writers.h"
#include "support/raw_client.h"
#include "support/status_report.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

constexpr char kCode[] = "246810";
const std::string kStatusUnpaired = status_report(false);
const std::string kStatusPaired = status_report(true);
const std::string kNotPaired = R"({"type":"Error","message":"not paired"})";

std::string pair_request(const std::string& code) {
  return R"({"type":"Pair","code":")" + code + R"("})";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(agent_.data_dir());
    write_file(agent_.data_dir() / "pairing.json", R"({"code":"246810","paired":false})");
  }
  void start() { agent_.start(); }

  TempDir home_;
  AgentProcess agent_{home_.path()};
};

TEST_F(AgentTest, PairsAndAnswersStatusWithTheToken) {
  start();
  WsClient ws;
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), kStatusUnpaired);
  EXPECT_EQ(ws.request(R"({"type":"ListPrinters"})"), kNotPaired);
  EXPECT_EQ(ws.request(R"({"type":"Print","job_id":"j","format":"pdf","data_base64":""})"),
            kNotPaired);

  std::string token = token_of(ws.request(pair_request(kCode)));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(read_file(agent_.data_dir() / "pairing.json"), R"({"code":"246810","paired":true})");

  EXPECT_EQ(ws.request(R"({"type":"Status","session_token":")" + token + "\"}"), kStatusPaired);
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), kStatusUnpaired);
  EXPECT_EQ(ws.request(R"({"type":"Status","session_token":""})"), kStatusUnpaired);
  EXPECT_EQ(ws.request(R"({"session_token":")" + token + R"(","type":"Status"})"), kStatusPaired);
  EXPECT_EQ(ws.request(R"(["Status",")" + token + "\"]"), kStatusPaired);

  // A second connection pairs with the same code and gets another token.
  WsClient other;
  std::string second = token_of(other.request(pair_request(kCode)));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, token);
  EXPECT_EQ(other.request(R"({"type":"Status","session_token":")" + token + "\"}"), kStatusPaired);
}

TEST_F(AgentTest, MalformedTextsGetTheirReplyAndTheConnectionStays) {
  start();
  WsClient ws;
  EXPECT_EQ(ws.request("hello"),
            R"({"type":"Error","message":"malformed request: expected value at line 1 column 1"})");
  EXPECT_EQ(
      ws.request(""),
      R"({"type":"Error","message":"malformed request: EOF while parsing a value at line 1 column 0"})");
  EXPECT_EQ(
      ws.request(R"({"type":"Pair","code":123456})"),
      R"({"type":"Error","message":"malformed request: invalid type: integer `123456`, expected a string"})");
  EXPECT_EQ(
      ws.request(R"({"type":"status"})"),
      R"({"type":"Error","message":"malformed request: unknown variant `status`, expected one of `Pair`, `Print`, `ListPrinters`, `Status` at line 1 column 16"})");
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), kStatusUnpaired);
  // Large texts are read off the network thread, with the same replies.
  const std::string padding(1 << 20, ' ');
  EXPECT_EQ(ws.request(R"({"type":"Status"})" + padding), kStatusUnpaired);
  EXPECT_EQ(
      ws.request(R"({"type":"Status"})" + padding + "x"),
      R"({"type":"Error","message":"malformed request: trailing characters at line 1 column 1048594"})");
  EXPECT_EQ(ws.request(R"({"type":"Print","job_id":"j","format":"pdf","data_base64":")" +
                       std::string(2 << 20, 'A') + "\"}"),
            kNotPaired);
  // A reply repeats no more than 128 bytes of what the request gave, however long.
  const std::string variant(8 << 20, 'v');
  EXPECT_EQ(ws.request(R"({"type":")" + variant + "\"}"),
            R"({"type":"Error","message":"malformed request: unknown variant `)" +
                variant.substr(0, 128) +
                "\u2026`, expected one of `Pair`, `Print`, `ListPrinters`, `Status` at line 1 "
                "column " +
                std::to_string(variant.size() + 10) + "\"}");
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), kStatusUnpaired);
}

TEST_F(AgentTest, BinaryAndPingGetNoReplyAndRequestsAreAnsweredInOrder) {
  start();
  WsClient ws;
  ws.send_binary("\x01\x02");
  ws.ping("are you there");
  ws.send(R"({"type":"Status"})");
  ws.send(R"({"type":"ListPrinters"})");
  ws.send("[");
  EXPECT_EQ(ws.receive(), kStatusUnpaired);
  EXPECT_EQ(ws.receive(), kNotPaired);
  EXPECT_EQ(
      ws.receive(),
      R"({"type":"Error","message":"malformed request: EOF while parsing a list at line 1 column 1"})");
}

TEST_F(AgentTest, FiveWrongCodesLockANeverPairedAgent) {
  start();
  WsClient ws;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ws.request(pair_request("000000")),
              R"({"type":"Error","message":"invalid pairing code"})");
  }
  const std::string locked =
      "{\"type\":\"Error\",\"message\":\"too many failed attempts \xe2\x80\x94 restart the "
      "Quillmar Agent for a new code\"}";
  EXPECT_EQ(ws.request(pair_request(kCode)), locked);
  WsClient other;
  EXPECT_EQ(other.request(pair_request(kCode)), locked);
}

TEST_F(AgentTest, RestartForgetsTokensButKeepsTheCode) {
  start();
  std::string token;
  {
    WsClient ws;
    token = token_of(ws.request(pair_request(kCode)));
    ASSERT_FALSE(token.empty());
  }
  agent_.stop();
  start();
  WsClient ws;
  EXPECT_EQ(ws.request(R"({"type":"Status","session_token":")" + token + "\"}"), kStatusUnpaired);
  EXPECT_EQ(ws.request(R"({"type":"ListPrinters","session_token":")" + token + "\"}"), kNotPaired);
  // Paired before: wrong codes never lock it, and the same code pairs again.
  for (int i = 0; i < 5; ++i) ws.request(pair_request("000000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the back-off
  EXPECT_FALSE(token_of(ws.request(pair_request(kCode))).empty());
}

TEST_F(AgentTest, HandshakeRefusalsAreExactAndLogged) {
  start();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  EXPECT_EQ(raw_exchange(upgrade + "Origin: http://localhost:3001\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\n\r\nforbidden origin");
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: connection closed with error: HTTP error: 403 Forbidden (Origin "
      "\"http://localhost:3001\")\n"));

  EXPECT_EQ(raw_exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: connection closed with error: WebSocket protocol error: No "
      "\"Connection: upgrade\" header\n"));
}

TEST_F(AgentTest, OriginsAreAdmittedByTheAllowList) {
  start();
  // The web host, as the first allowed origin names it.
  const std::string host =
      config::built_in().allowed_origins.at(0).substr(std::string_view("https://").size());
  for (const std::string& origin :
       {"https://" + host, "https://staging." + host, std::string("http://localhost:3000"),
        std::string("http://127.0.0.1:3000")}) {
    WsClient ws(origin);
    EXPECT_EQ(ws.request(R"({"type":"Status"})"), kStatusUnpaired) << origin;
  }
  for (const std::string& origin :
       {"https://" + host + "/", std::string("null"), std::string("http://localhost:3001")}) {
    EXPECT_THROW(WsClient ws(origin), std::exception) << origin;
  }
}

TEST_F(AgentTest, CleanCloseLogsNothingAndADropLogsOneLine) {
  start();
  // The start-up probe connected and left without a handshake; look only past that.
  ASSERT_TRUE(agent_.wait_for_stderr("Handshake not finished"));
  const std::size_t before = agent_.stderr_text().size();
  {
    WsClient ws;
    ws.request(R"({"type":"Status"})");
    ws.close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent_.stderr_text().substr(before), "");
  {
    WsClient ws;
    ws.request(R"({"type":"Status"})");
  }  // dropped without a Close frame
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: connection closed with error: WebSocket protocol error: Connection reset "
      "without closing handshake\n"));
}

// A masked client frame: FIN and opcode in `first`, all-zero mask.
std::string client_frame(unsigned char first, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  if (masked) f.append(4, '\0');
  return f + payload;
}

TEST_F(AgentTest, ProtocolViolationsEndOnlyTheirConnection) {
  start();
  WsClient bystander;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char* name;
    std::string frames;
    std::string close;  // the Close frame the agent answers with
    std::string log;
  };
  const std::string protocol_error("\x88\x02\x03\xea", 4);
  std::string oversized = "\x81\xff";  // a 64-bit length of 16 MiB + 1
  for (int i = 7; i >= 0; --i) oversized.push_back(static_cast<char>((16ull << 20 | 1) >> (8 * i)));
  oversized.append(4, '\0');
  const Case cases[] = {
      {"unmasked", client_frame(0x81, "{}", false), protocol_error,
       "Received an unmasked frame from client"},
      {"reserved bits", client_frame(0xC1, "{}"), protocol_error, "Reserved bits are non-zero"},
      {"continuation first", client_frame(0x80, "x"), protocol_error,
       "Continue frame but nothing to continue"},
      {"invalid utf-8", client_frame(0x81, "\xc3\x28"), std::string("\x88\x02\x03\xef", 4),
       "UTF-8 encoding error"},
      {"frame over 16 MiB", oversized, std::string("\x88\x02\x03\xf1", 4),
       "Space limit exceeded: Message too long: 16777217 > 16777216"},
  };
  for (const auto& c : cases) {
    std::string received = raw_exchange(upgrade + c.frames);
    auto body = received.substr(received.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.close) << c.name;
    EXPECT_TRUE(agent_.wait_for_stderr(c.log)) << c.name;
    EXPECT_EQ(bystander.request(R"({"type":"Status"})"), kStatusUnpaired) << c.name;
  }
}

TEST_F(AgentTest, BusyPortIsLoggedAndTheAgentRunsOn) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 47777});
  agent_.start("WS server error");
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: WS server error: Address already in use (os error 98)\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(agent_.running());
  int status = agent_.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Nine connections each stall inside a 16 MiB frame: their bytes, claimed as they come,
// fill the agent's 128 MiB budget for messages, and what does not fit waits unread. Small
// requests on another connection are answered all the while, and each stalled message,
// once its last bytes come, is read whole and answered.
TEST_F(AgentTest, StalledLargeFramesWaitWhileOthersAreAnswered) {
  start();
  constexpr std::size_t kFrame = 16u << 20;
  constexpr int kStalled = 9;
  constexpr std::size_t kHeld = 1000;  // bytes each holds back
  std::string text = R"({"type":"Status"})";
  text.resize(kFrame, ' ');
  const std::string frame = frame_header(kFrame) + text;

  std::vector<std::unique_ptr<RawClient>> stalled;
  HeldWriters writers;  // which connection waits is up to the agent
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawClient>());
    stalled.back()->send(kUpgradeRequest);
    ASSERT_TRUE(stalled.back()->upgrade_response().starts_with("HTTP/1.1 101"));
    writers.start(stalled.back().get(), std::string_view(frame).substr(0, frame.size() - kHeld),
                  std::string_view(frame).substr(frame.size() - kHeld));
  }
  // The message that claimed last is always read but for its last bytes; the others wait
  // for the budget, or for their own last bytes.
  for (int i = 0; i < 3000 && writers.first_sent() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writers.first_sent(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  WsClient bystander;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bystander.request(R"({"type":"Status"})"), kStatusUnpaired);

  writers.go();
  for (std::size_t i = 0; i < kStalled; ++i) {
    writers.join(i);
    EXPECT_EQ(stalled[i]->receive(), kStatusUnpaired) << i;
  }
  EXPECT_EQ(bystander.request(R"({"type":"Status"})"), kStatusUnpaired);
}

TEST_F(AgentTest, UpgradeRequestMustBeCompleteWithinTenSeconds) {
  start();
  RawClient slow;
  slow.send(kUpgradeRequest.substr(0, 40));
  WsClient other;
  EXPECT_EQ(other.request(R"({"type":"Status"})"), kStatusUnpaired);
  EXPECT_EQ(slow.rest(), "");  // closed without a response
  EXPECT_TRUE(agent_.wait_for_stderr(
      "quillmar-agent: connection closed with error: WebSocket protocol error: Handshake timed "
      "out\n"));
  EXPECT_EQ(other.request(R"({"type":"Status"})"), kStatusUnpaired);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// With its descriptor limit lowered (prlimit) the agent cannot accept a third
// connection: it logs that once, however long it lasts, and serves the waiting peer as
// soon as descriptors are free again.
TEST_F(AgentTest, AcceptWaitsWhileDescriptorsRunOut) {
  start();
  // The start-up update check opens and closes descriptors of its own: let it end first.
  const auto update_log = agent_.data_dir() / "update-log.txt";
  for (int i = 0; i < 600 && !std::filesystem::exists(update_log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(update_log));
  // The check logs before its transfer has closed everything (libcurl's resolver among
  // it): take the agent's descriptor numbers once they have held still for half a second.
  const auto descriptors = [&] {
    std::set<int> numbers;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(agent_.pid()) + "/fd")) {
      numbers.insert(std::stoi(e.path().filename().string()));
    }
    return numbers;
  };
  std::set<int> open = descriptors();
  for (int i = 0, still = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::set<int> now = descriptors();
    still = now == open ? still + 1 : 0;
    open = std::move(now);
  }
  // New descriptors take the lowest free numbers: a limit just above the second free one
  // leaves room for exactly two connections, whatever gaps the numbering has.
  rlim_t limit = 0;
  for (int fd = 0, free_seen = 0; free_seen < 2; ++fd) {
    if (!open.contains(fd) && ++free_seen == 2) limit = static_cast<rlim_t>(fd) + 1;
  }
  rlimit before{};
  ASSERT_EQ(::prlimit(agent_.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit low{limit, before.rlim_max};
  ASSERT_EQ(::prlimit(agent_.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  WsClient first;
  WsClient second;
  EXPECT_EQ(first.request(R"({"type":"Status"})"), kStatusUnpaired);
  RawClient waiting;  // in the listen backlog; accept fails for it
  waiting.send(kUpgradeRequest);
  const std::string line =
      "quillmar-agent: accept failed, continuing to serve: Too many open files (os error 24)\n";
  EXPECT_TRUE(agent_.wait_for_stderr(line));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five pauses
  EXPECT_EQ(count_of(agent_.stderr_text(), line), 1u);
  EXPECT_EQ(second.request(R"({"type":"Status"})"), kStatusUnpaired);

  // Descriptors come free: the waiting peer is served at the next try. (The limit goes
  // back up rather than a connection closing: with the table full again right after, the
  // agent's next accept would fail, and rightly be logged, since the kernel reports a full
  // table before an empty queue.)
  ASSERT_EQ(::prlimit(agent_.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_TRUE(waiting.upgrade_response().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_EQ(first.request(R"({"type":"Status"})"), kStatusUnpaired);
  WsClient third;
  EXPECT_EQ(third.request(R"({"type":"Status"})"), kStatusUnpaired);
  EXPECT_EQ(count_of(agent_.stderr_text(), "accept failed"), 1u) << agent_.stderr_text();
}

TEST_F(AgentTest, StartupUpdateCheckIsLogged) {
  start();
  // The built-in feed is not reachable from a test machine: the run ends as a failed check.
  const auto log = agent_.data_dir() / "update-log.txt";
  std::string text;
  for (int i = 0; i < 300 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = read_file(log);
  }
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] update-check-failed: .+\n)"))) << text;
}

// At a terminal the code is shown once the port listens; where it cannot (another user's
// agent holds it: that agent's single-instance lock is not this user's), no code is shown,
// since no page could use it.
TEST_F(AgentTest, AtATerminalTheCodeIsShownOnlyWhenThePortListens) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "port held" : "port free");
    boost::asio::io_context io;
    std::optional<boost::asio::ip::tcp::acceptor> holder;
    if (held)
      holder.emplace(
          io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 47777});
    AgentProcess agent(home_.path());
    agent.set_wrapper({std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/on_a_terminal"});
    agent.start("no display");
    ASSERT_TRUE(agent.wait_for_stderr("no display")) << agent.stderr_text();
    // A terminal ends lines with a carriage return too.
    if (held) {
      EXPECT_TRUE(agent.wait_for_stderr("WS server error: Address already in use"));
      EXPECT_TRUE(agent.wait_for_stderr("quillmar-agent: no display, running without a tray\r\n"))
          << agent.stderr_text();
      EXPECT_EQ(agent.stderr_text().find(kCode), std::string::npos) << agent.stderr_text();
    } else {
      EXPECT_TRUE(agent.wait_for_stderr(
          "quillmar-agent: no display, running without a tray (pairing code 246810)\r\n"))
          << agent.stderr_text();
    }
    agent.stop();
  }
}

TEST_F(AgentTest, HeadlessStartSaysSoOnce) {
  start();
  EXPECT_TRUE(agent_.wait_for_stderr("quillmar-agent: no display, running without a tray\n"));
  // Standard error is a file here, not a terminal: the code is not shown.
  EXPECT_EQ(agent_.stderr_text().find(kCode), std::string::npos);
}

}  // namespace
}  // namespace quillmar::test_support
