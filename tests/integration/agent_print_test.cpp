// Print and ListPrinters through the running agent and a private CUPS scheduler.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/unique_fd.h"
#include "config/built_in.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/raw_client.h"
#include "support/status_report.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

std::string print_request(const std::string& token, const std::string& job_id,
                          const std::string& printer_field, const std::string& format,
                          const std::string& data) {
  return R"({"type":"Print","job_id":")" + job_id + "\"" + printer_field + R"(,"format":")" +
         format + R"(","data_base64":")" + data + R"(","session_token":")" + token + "\"}";
}

std::string error_reply(const std::string& message) {
  return R"({"type":"Error","message":")" + message + "\"}";
}

class AgentPrintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PrivateCups::start();
    if (!started) {
      setup_error_ = started.error();
      return;
    }
    cups_ = std::move(*started);
    for (auto [name, description, is_default] :
         {std::tuple{"label", "  Label Printer  ", false}, std::tuple{"office", "Office", true}}) {
      if (auto r = cups_->add_queue(name, std::string(description), is_default); !r) {
        setup_error_ = r.error();
      }
    }
    if (auto r = cups_->add_queue("closed", std::string("Closed"), false); !r)
      setup_error_ = r.error();
    if (auto r = cups_->set_queue("reject", "closed"); !r) setup_error_ = r.error();
  }
  static void TearDownTestSuite() { cups_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::filesystem::create_directories(tmp_.path());
    std::filesystem::create_directories(bin_.path());
  }

  void start_agent(const std::string& path) {
    agent_ = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), path);
  }

  std::string pair(WsClient& ws) {
    return token_of(ws.request(R"({"type":"Pair","code":"135790"})"));
  }

  // A small PDF printed on this connection reaches the default queue byte for byte.
  void expect_a_label_printed(WsClient& ws, const std::string& token) {
    const std::string document = "%PDF-1.4\n" + std::string(6000, 'L') + "\n%%EOF\n";
    const int before = cups_->last_job_id();
    EXPECT_EQ(
        ws.request(print_request(token, "label", "", "pdf", test_support::encode_base64(document))),
        R"({"type":"Printed","job_id":"label"})");
    auto job = cups_->wait_for_job_after(before);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->bytes, document);
  }

  // A stand-in lp earlier in PATH.
  void write_lp(const std::string& script) { write_script(bin_.path() / "lp", script); }

  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentPrintTest, ListsPrintersAndPrintsByteForByte) {
  start_agent(system_path());
  WsClient ws;
  std::string token = pair(ws);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ws.request(R"({"type":"ListPrinters","session_token":")" + token + "\"}"),
            R"({"type":"Printers","names":["Closed","Label Printer","Office"]})");

  const std::string pdf = "%PDF-1.4\n\x00\x01\x02 label bytes \xff\n%%EOF\n";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x7f');
  struct Case {
    std::string printer_field, format, document, queue;
  };
  const Case cases[] = {
      {R"(,"printer":"Label Printer")", "pdf", pdf, "label"},
      {R"(,"printer":"office")", "png", png, "office"},  // by queue name
      {"", "pdf", pdf, "office"},                        // the default printer
      {R"(,"printer":null)", "png", png, "office"},
  };
  for (const auto& c : cases) {
    int before = cups_->last_job_id();
    EXPECT_EQ(ws.request(print_request(token, "job-\xc3\xa9\\\"1", c.printer_field, c.format,
                                       test_support::encode_base64(c.document))),
              R"({"type":"Printed","job_id":"job-)"
              "\xc3\xa9"
              R"(\"1"})");
    auto job = cups_->wait_for_job_after(before);
    ASSERT_TRUE(job) << c.printer_field;
    EXPECT_EQ(job->queue, c.queue);
    EXPECT_EQ(job->bytes, c.document);
  }
  EXPECT_EQ(ws.request(print_request(token, "", "", "pdf", test_support::encode_base64(pdf))),
            R"({"type":"Printed","job_id":""})");
  // Nothing but the fallback's files may stay in the temporary folder, and there was no
  // fallback here.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(AgentPrintTest, RefusalsAndFaultsGetTheirExactTexts) {
  start_agent(system_path());
  WsClient ws;
  std::string token = pair(ws);
  const std::string good = test_support::encode_base64("%PDF-1.4");
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {print_request("", "j", "", "tiff", "!!"), error_reply("not paired")},
      {print_request(token, "j", "", "tiff", "!!"),
       error_reply(R"(unsupported format 'tiff' (expected one of [\"png\", \"pdf\"]))")},
      {print_request(token, "j", "", "PDF", good),
       error_reply(R"(unsupported format 'PDF' (expected one of [\"png\", \"pdf\"]))")},
      {print_request(token, "j", "", "pdf", "aGk"),
       error_reply("invalid base64 payload: Invalid padding")},
      {print_request(token, "j", "", "pdf", "aG\\nk="),
       error_reply("invalid base64 payload: Invalid symbol 10, offset 2.")},
      {print_request(token, "j", R"(,"printer":"Nowhere")", "pdf", good),
       error_reply("printer not found: Nowhere")},
      {R"({"type":"ListPrinters","session_token":"")"
       "}",
       error_reply("not paired")},
  };
  for (const auto& c : cases) EXPECT_EQ(ws.request(c.request), c.reply) << c.request;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(AgentPrintTest, RejectingQueueFallsBackToLp) {
  write_lp("exit 1\n");
  start_agent(bin_.path().string() + ":" + system_path());
  WsClient ws;
  std::string token = pair(ws);
  EXPECT_EQ(ws.request(print_request(token, "j", R"(,"printer":"Closed")", "pdf",
                                     test_support::encode_base64("%PDF"))),
            error_reply("print failed via printer driver (cupsPrintFile); OS print-verb fallback "
                        "also failed (lp exited with status exit status: 1)"));
  // The fallback file went once lp had exited: a page that retries a failing printer does
  // not fill the disk.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

// With the real lp, a queue that refuses the job refuses it through lp too: the web app is
// told so, and the default printer (office) never sees the job.
TEST_F(AgentPrintTest, ARefusingQueuesJobNeverReachesTheDefaultPrinter) {
  start_agent(system_path());
  WsClient ws;
  std::string token = pair(ws);
  const int before = cups_->last_job_id();
  EXPECT_EQ(ws.request(print_request(token, "j", R"(,"printer":"Closed")", "pdf",
                                     test_support::encode_base64("%PDF-1.4 refused"))),
            error_reply("print failed via printer driver (cupsPrintFile); OS print-verb fallback "
                        "also failed (lp exited with status exit status: 1)"));
  EXPECT_FALSE(cups_->wait_for_job_after(before, std::chrono::seconds(1)).has_value());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Eight connections announce 16 MiB frames and send nothing more: together they would
// fill the agent's budget for messages, but bytes count as they come, so a Print over
// 4 KiB is printed meanwhile. Once their payload has not come for 10 s they are closed,
// without a Close (they read nothing), each with one line.
TEST_F(AgentPrintTest, AnnouncedFramesDoNotStopPrinting) {
  start_agent(system_path());
  std::vector<std::unique_ptr<RawClient>> announced;
  for (int i = 0; i < 8; ++i) {
    announced.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(announced.back()->upgrade());
    announced.back()->send(frame_header(16u << 20));
  }
  WsClient ws;
  const std::string token = pair(ws);
  expect_a_label_printed(ws, token);

  for (auto& client : announced) EXPECT_EQ(client->rest(), "");
  const std::string line =
      "quillmar-agent: connection closed with error: WebSocket protocol error: Message timed "
      "out\n";
  EXPECT_TRUE(agent_->wait_for_stderr(line));
  for (int i = 0; i < 50 && count_of(agent_->stderr_text(), line) < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_of(agent_->stderr_text(), line), 8u) << agent_->stderr_text();
  EXPECT_EQ(ws.request(R"({"type":"Status","session_token":")" + token + "\"}"),
            R"({"type":"StatusReport","paired":true,"version":"0.2.2"})");
}

// A connection on a bare descriptor, so that hundreds cost the test no more than that:
// upgraded at once, then it sends only what it is told to. Reads give up after 10 s.
class BarePeer {
 public:
  // receive_buffer: the socket's receive buffer, when not the system's (which grows).
  explicit BarePeer(int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47777);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      send(kUpgradeRequest);
      std::string response;
      char c = 0;
      while (!response.ends_with("\r\n\r\n") && ::read(fd_.get(), &c, 1) == 1) response += c;
      upgraded_ = response.starts_with("HTTP/1.1 101");
    }
  }
  bool upgraded() const { return upgraded_; }
  // One text message (under 126 bytes) and its reply; "" when the connection ends first.
  std::string request(const std::string& text) {
    send(frame_header(text.size()) + text);
    unsigned char header[2];
    if (!read_all(header, 2)) return "";
    std::string reply(header[1] & 0x7F, '\0');
    return read_all(reply.data(), reply.size()) ? reply : "";
  }
  // Sends `frame` over and over and reads no reply, until the agent stops reading: what
  // it has not read stays queued here. Whether it stopped within about `count` frames.
  bool pipeline_unread(const std::string& frame, int count) {
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += frame;
    int queued_same = 0;
    int sent = 0;
    int waited = 0;
    for (; sent < count && waited < 500;) {
      const ssize_t n = ::send(fd_.get(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<int>(static_cast<std::size_t>(n) / frame.size());
        queued_same = 0;
        continue;
      }
      // Full: once the queue stops draining for 300 ms, the agent reads no more.
      int queued = 0;
      ::ioctl(fd_.get(), TIOCOUTQ, &queued);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int later = 0;
      ::ioctl(fd_.get(), TIOCOUTQ, &later);
      ++waited;
      queued_same = later == queued ? queued_same + 1 : 0;
      if (queued_same >= 30) return true;
    }
    return false;
  }
  // Whether the agent has closed it: the end of the stream comes (or a reset).
  bool closed_by_agent() {
    char c = 0;
    return ::read(fd_.get(), &c, 1) == 0 || errno == ECONNRESET;
  }

 private:
  void send(std::string_view bytes) { ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  bool read_all(void* out, std::size_t n) {
    auto* at = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::read(fd_.get(), at, n);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  UniqueFd fd_;
  bool upgraded_ = false;
};

// Under a limit of 256 descriptors the agent keeps 64 for printing and updates: 192
// connections. Idle peers beyond that close the longest-quiet one that never showed a
// session, so a new page still connects and prints; connections with a session are never
// closed, and once every one has a session a new one is refused at once. What that closes
// is logged at a bounded rate.
TEST_F(AgentPrintTest, IdleConnectionsAtTheCapMakeRoomAndPrintingGoesOn) {
  start_agent(system_path());
  rlimit limit{};
  ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  constexpr std::size_t kCap = 192;

  constexpr std::size_t kIdle = 250;
  std::vector<std::unique_ptr<BarePeer>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<BarePeer>());
    ASSERT_TRUE(idle.back()->upgraded()) << i;
  }
  WsClient ws;
  const std::string token = pair(ws);
  ASSERT_FALSE(token.empty());
  expect_a_label_printed(ws, token);
  // The oldest made room, one for each newer connection; the newest are still served.
  const std::size_t made_room = kIdle + 1 - kCap;
  for (std::size_t i = 0; i < made_room; ++i) EXPECT_TRUE(idle[i]->closed_by_agent()) << i;
  const std::string status = R"({"type":"Status","session_token":")" + token + "\"}";
  const std::string paired = status_report(true);
  EXPECT_EQ(idle.back()->request(status), paired);

  // Connections showing the token push out the idle rest, then fill the table.
  std::vector<std::unique_ptr<BarePeer>> trusted;
  while (trusted.size() < kCap - 2) {
    trusted.push_back(std::make_unique<BarePeer>());
    ASSERT_TRUE(trusted.back()->upgraded()) << trusted.size();
    ASSERT_EQ(trusted.back()->request(status), paired) << trusted.size();
  }
  EXPECT_TRUE(idle[kIdle - 2]->closed_by_agent());
  EXPECT_FALSE(BarePeer().upgraded());
  EXPECT_EQ(ws.request(status), paired);
  trusted.pop_back();  // a page leaves: the next one gets in
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = BarePeer().upgraded();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);

  // Over 250 closes, a burst of lines; the next line once the rate allows says how many
  // were left out. Failing handshakes give it a line to come with.
  for (int i = 0; i < 100 && !agent_->stderr_text().contains("(left out before it: "); ++i) {
    raw_exchange("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(agent_->stderr_text().contains("(left out before it: "));
  EXPECT_LT(count_of(agent_->stderr_text(), "connection closed with error"), 100u)
      << agent_->stderr_text();
}

// Peers that pipeline requests and never read a reply make no requests under way while
// their replies wait: with every other connection at the cap showing a session, a new page
// is still let in, in the room one of them made.
TEST_F(AgentPrintTest, PipeliningPeersThatReadNothingMakeRoomAtTheCap) {
  start_agent(system_path());
  rlimit limit{};
  ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::prlimit(agent_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  constexpr std::size_t kCap = 192;
  constexpr std::size_t kPipelining = 3;

  WsClient ws;
  const std::string token = pair(ws);
  ASSERT_FALSE(token.empty());
  const std::string status = R"({"type":"Status","session_token":")" + token + "\"}";
  std::vector<std::unique_ptr<BarePeer>> trusted;
  while (trusted.size() < kCap - 1 - kPipelining) {
    trusted.push_back(std::make_unique<BarePeer>());
    ASSERT_TRUE(trusted.back()->upgraded()) << trusted.size();
    ASSERT_EQ(trusted.back()->request(status), status_report(true)) << trusted.size();
  }
  // Replies of some 280 bytes, so that the agent's send buffer fills soon.
  const std::string unknown = R"({"type":")" + std::string(128, 'v') + "\"}";
  const std::string unknown_frame = frame_header(unknown.size()) + unknown;
  std::vector<std::unique_ptr<BarePeer>> pipelining;
  for (std::size_t i = 0; i < kPipelining; ++i) {
    pipelining.push_back(std::make_unique<BarePeer>(4096));
    ASSERT_TRUE(pipelining.back()->upgraded()) << i;
    ASSERT_TRUE(pipelining.back()->pipeline_unread(unknown_frame, 100'000)) << i;
  }

  BarePeer page;
  ASSERT_TRUE(page.upgraded());
  EXPECT_EQ(page.request(R"({"type":"Status"})"), status_report(false));
  EXPECT_TRUE(agent_->wait_for_stderr(
      "quillmar-agent: connection closed with error: no session and idle, closed to make room "
      "at the connection cap\n"));
  EXPECT_EQ(ws.request(status), status_report(true));
}

// Two peers that each send a text of nearly the largest size, whose error would repeat it,
// and read nothing, hold no bytes of the message budget once their texts are read: a Print
// over the uncounted size is answered meanwhile.
TEST_F(AgentPrintTest, PeersThatReadNoReplyDoNotHoldTheBudget) {
  start_agent(system_path());
  constexpr std::size_t kText = (64u << 20) - 1024;
  const std::string text = R"({"type":")" + std::string(kText - 11, 'v') + "\"}";
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(holders.back()->upgrade());
    // In four frames: a frame may be at most 16 MiB.
    const std::size_t quarter = kText / 4;
    for (std::size_t at = 0; at < kText; at += quarter) {
      const std::size_t n = std::min(quarter, kText - at);
      std::string header = frame_header(n);
      header[0] = static_cast<char>((at == 0 ? 0x01 : 0x00) | (at + n == kText ? 0x80 : 0));
      holders.back()->send(header);
      holders.back()->send(std::string_view(text).substr(at, n));
    }
  }
  WsClient ws;
  const std::string token = pair(ws);
  ASSERT_FALSE(token.empty());
  expect_a_label_printed(ws, token);
}

// Prints held up in lp must not hold up Status on another connection.
TEST_F(AgentPrintTest, SlowPrintsDoNotHoldUpStatus) {
  auto gate = tmp_.path() / "release";
  write_lp("while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexit 0\n");
  start_agent(bin_.path().string() + ":" + system_path());

  constexpr int kSlow = 4;
  std::vector<std::future<std::string>> slow;
  std::promise<void> all_sent;
  std::atomic<int> sent{0};
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [&, i] {
      WsClient ws;
      std::string token = pair(ws);
      ws.send(print_request(token, "slow" + std::to_string(i), R"(,"printer":"Closed")", "pdf",
                            test_support::encode_base64("%PDF")));
      ++sent;
      return ws.receive();
    }));
  }
  while (sent < kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Give the requests time to reach lp; the answer must come while they wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WsClient ws;
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), status_report(false));
  for (auto& f : slow) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  write_file(gate, "");
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_EQ(slow[i].get(), R"({"type":"Printed","job_id":"slow)" + std::to_string(i) + "\"}");
  }
}

}  // namespace
}  // namespace quillmar::test_support
