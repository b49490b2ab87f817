#include "server/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/held_writers.h"

namespace quillmar::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the server side saw: "text:<payload>", "binary:<size>", "close", "error:<text>".
using Events = std::vector<std::string>;

// events shortens long texts to their size, so texts is what proves that a large payload arrived
// byte for byte.
struct Seen {
  Events events;
  std::vector<std::string> texts;  // every text message whole
};

asio::awaitable<void> serve_one(tcp::acceptor* acceptor, std::promise<Seen>* done) {
  Events events;
  std::vector<std::string> texts;
  MessageBudget budget(kMessageBudget, kMaxMessageSize);
  WebSocket ws(co_await acceptor->async_accept(asio::use_awaitable), budget);
  if (auto a = co_await ws.accept(); !a) {
    events.push_back("error:" + a.error().description);
  } else {
    for (;;) {
      auto m = co_await ws.read();
      if (!m) {
        events.push_back("error:" + m.error().description);
        break;
      }
      if (m->kind == MessageKind::kClose) {
        events.push_back("close");
        break;
      }
      if (m->kind == MessageKind::kBinary) {
        events.push_back("binary:" + std::to_string(m->payload.size()));
        continue;
      }
      events.push_back("text:" + (m->payload.size() > 64 ? std::to_string(m->payload.size())
                                                         : std::string(m->payload.view())));
      texts.emplace_back(m->payload.view());
      co_await ws.write_text("echo:" + std::to_string(m->payload.size()));
    }
  }
  ws.close();
  done->set_value({std::move(events), std::move(texts)});
}

// Builds one client frame. first holds the final-fragment bit and the opcode: 0x81 is a complete
// text, 0x01 opens a fragmented one, 0x00 continues it and 0x80 ends it. With the fixed mask,
// frame(0x81, "hi") is 81 82 12 34 56 78 7a 5d. Nothing is validated, so tests can also build
// frames the protocol forbids.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(first));
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  // Lengths up to 125 fit in the seven bits beside the mask bit; 126 and 127 there announce a
  // two-byte or an eight-byte length instead.
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    // High byte first, and each cast keeps the low eight bits: 300 is sent as 01 2c.
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    // Widened to 64 bits first because the shift goes up to 56, which a 32-bit size_t could not
    // take. 70000 becomes 00 00 00 00 00 01 11 70.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(std::uint64_t{n} >> (8 * i)));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) {
    // Masking is an XOR with the four key bytes in turn, so the server gets the payload back by
    // applying the same key again.
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return f;
}

// A header only: claims a length without sending the payload.
std::string header_only(std::uint8_t first, std::uint64_t n) {
  std::string f;
  f.push_back(static_cast<char>(first));
  // The eight-byte length form is written whatever n is; the callers all pass more than 65535,
  // where that form is required.
  f.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  f.append("\x12\x34\x56\x78", 4);
  return f;
}

// Ends after the last header without the blank line, so a caller can add further headers, such as
// Origin, before closing the request with "\r\n". The fixed key makes the expected
// Sec-WebSocket-Accept a constant.
constexpr char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:47777\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

struct Run {
  Events events;
  std::string received;  // every byte the server sent
  std::vector<std::string> texts;
};

// Sends bytes to a fresh server connection, half-closes unless asked not to, and
// collects what both sides saw.
Run talk(const std::string& request, const std::string& frames, bool drop = false) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint. The
  // acceptor listens from here on, so connecting does not depend on how far the server thread has
  // got.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<Seen> done;
  auto seen = done.get_future();
  // Spawned before the thread starts: io.run() returns at once when there is no work. It later
  // returns by itself when serve_one ends.
  asio::co_spawn(io, serve_one(&acceptor, &done), asio::detached);
  std::thread server([&] { io.run(); });

  // Shares the io_context but uses blocking calls only, so nothing of the client runs on the
  // server thread.
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::system::error_code ec;
  // The server may close early (that is what some cases check): ignore write errors.
  asio::write(client, asio::buffer(request + frames), ec);
  // Half-close: a server still waiting for bytes sees the end of the stream.
  client.shutdown(tcp::socket::shutdown_send, ec);
  // A dropped client closes without reading, and received stays empty.
  if (drop) client.close(ec);
  Run run;
  if (!drop) {
    char buf[65536];
    for (;;) {
      // End of stream and a reset both end the loop; the bytes that came before are kept. Reading
      // starts only after everything has been written, which works because the server's replies
      // are short.
      std::size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      run.received.append(buf, n);
    }
  }
  // Blocks until serve_one has set its result.
  Seen result = seen.get();
  run.events = std::move(result.events);
  run.texts = std::move(result.texts);
  // Must come before the return, since the coroutine works on acceptor and done, which live in
  // this function.
  server.join();
  return run;
}

// Gives the bytes after the blank line that ends the HTTP response, or "" when no complete
// response head came.
std::string after_handshake(const std::string& received) {
  auto end = received.find("\r\n\r\n");
  return end == std::string::npos ? "" : received.substr(end + 4);
}

// A Close frame's payload starts with its status code, high byte first: 03 e8 is 1000, a normal
// closure.
const std::string kCloseNormal = frame(0x88, std::string("\x03\xe8", 2));

// The response head is compared in full, header order included. The Close comes back with the same
// code but without a mask, as server frames carry none: 88 02 03 e8.
TEST(WebSocketHandshake, ValidUpgradeGets101WithTheAcceptKey) {
  auto run = talk(std::string(kUpgrade) + "\r\n", kCloseNormal);
  EXPECT_EQ(run.received.substr(0, run.received.find("\r\n\r\n") + 4),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(run.events, Events{"close"});
  EXPECT_EQ(after_handshake(run.received), std::string("\x88\x02\x03\xe8", 4));
}

TEST(WebSocketHandshake, RefusedOriginGetsExactly403) {
  auto run = talk(std::string(kUpgrade) + "Origin: http://localhost:3001\r\n\r\n", "");
  EXPECT_EQ(run.received, "HTTP/1.1 403 Forbidden\r\n\r\nforbidden origin");
  EXPECT_EQ(run.events,
            Events{"error:HTTP error: 403 Forbidden (Origin \"http://localhost:3001\")"});
}

// The line names the refused page, so that a developer sees which origin to admit; a value
// as long as the handshake allows is cut short.
TEST(WebSocketHandshake, TheRefusalNamesTheOriginQuotedAndCutShort) {
  const std::string longer = "http://" + std::string(300, 'a') + ".example";
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:5173", "(Origin \"http://localhost:5173\")"},
      {"null", "(Origin \"null\")"},
      {"", "(Origin \"\")"},
      {"http://x\"y\\z\tw", "(Origin \"http://x\\\"y\\\\z\\tw\")"},
      {longer, "(Origin \"" + longer.substr(0, 200) + "\"…)"},
  };
  for (const auto& [origin, named] : cases) {
    auto run = talk(std::string(kUpgrade) + "Origin: " + origin + "\r\n\r\n", "");
    EXPECT_EQ(run.received, "HTTP/1.1 403 Forbidden\r\n\r\nforbidden origin") << origin;
    EXPECT_EQ(run.events, Events{"error:HTTP error: 403 Forbidden " + named}) << origin;
  }
}

TEST(WebSocketHandshake, InvalidUpgradesGetNoResponse) {
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n",
       "WebSocket protocol error: Unsupported HTTP method used - only GET is allowed"},
      {"GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket protocol error: HTTP version must be 1.1 or higher"},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket protocol error: No \"Upgrade: websocket\" header"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "WebSocket protocol error: No \"Sec-WebSocket-Version: 13\" header"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "WebSocket protocol error: No \"Sec-WebSocket-Key\" header"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n",
       "WebSocket protocol error: Handshake not finished"},
      {"\x16\x03\x01 not http\r\n\r\n", "HTTP format error: bad method"},
  };
  for (const auto& c : cases) {
    auto run = talk(c.request, "");
    EXPECT_EQ(run.received, "") << c.request;
    EXPECT_EQ(run.events, Events{"error:" + c.error}) << c.request;
  }
}

// reply is compared as a whole, so a missing Close or an extra frame fails the case even when the
// events agree.
struct FrameCase {
  const char* name;
  std::string frames;
  Events events;
  std::string reply;  // bytes after the 101 response
};

TEST(WebSocketFrames, EndAsTheProtocolSays) {
  const std::string upgrade = std::string(kUpgrade) + "\r\n";
  const std::string big(70000, 'x');
  const FrameCase cases[] = {
      {"text then close",
       frame(0x81, "hi") + kCloseNormal,
       {"text:hi", "close"},
       std::string("\x81\x06"
                   "echo:2",
                   8) +
           std::string("\x88\x02\x03\xe8", 4)},
      {"close without a code", frame(0x88, ""), {"close"}, std::string("\x88\x00", 2)},
      {"binary is returned, no reply",
       frame(0x82, "abc") + kCloseNormal,
       {"binary:3", "close"},
       std::string("\x88\x02\x03\xe8", 4)},
      {"ping answered with its payload",
       frame(0x89, "p1") + kCloseNormal,
       {"close"},
       std::string("\x8a\x02p1\x88\x02\x03\xe8", 8)},
      {"pong ignored",
       frame(0x8a, "x") + kCloseNormal,
       {"close"},
       std::string("\x88\x02\x03\xe8", 4)},
      {"fragments joined, ping between them",
       frame(0x01, "he") + frame(0x89, "") + frame(0x00, "ll") + frame(0x80, "o") + kCloseNormal,
       {"text:hello", "close"},
       std::string("\x8a\x00\x81\x06"
                   "echo:5\x88\x02\x03\xe8",
                   14)},
      {"utf-8 split across fragments",
       frame(0x01, "\xe2\x80") + frame(0x80, "\x94") + kCloseNormal,
       {"text:\xe2\x80\x94", "close"},
       std::string("\x81\x06"
                   "echo:3\x88\x02\x03\xe8",
                   12)},
      {"64-bit length",
       frame(0x81, big) + kCloseNormal,
       {"text:70000", "close"},
       std::string("\x81\x0a"
                   "echo:70000\x88\x02\x03\xe8",
                   16)},
      {"unmasked frame",
       frame(0x81, "hi", false),
       {"error:WebSocket protocol error: Received an unmasked frame from client"},
       std::string("\x88\x02\x03\xea", 4)},
      {"reserved bits",
       frame(0xC1, "hi"),
       {"error:WebSocket protocol error: Reserved bits are non-zero"},
       std::string("\x88\x02\x03\xea", 4)},
      {"unknown data opcode",
       frame(0x83, ""),
       {"error:WebSocket protocol error: Unknown data frame type 3"},
       std::string("\x88\x02\x03\xea", 4)},
      {"unknown control opcode",
       frame(0x8B, ""),
       {"error:WebSocket protocol error: Unknown control frame type 11"},
       std::string("\x88\x02\x03\xea", 4)},
      {"fragmented ping",
       frame(0x09, ""),
       {"error:WebSocket protocol error: Fragmented control frame"},
       std::string("\x88\x02\x03\xea", 4)},
      {"oversized ping",
       frame(0x89, std::string(126, 'p')),
       {"error:WebSocket protocol error: Control frame too big (payload must be 125 bytes or "
        "less)"},
       std::string("\x88\x02\x03\xea", 4)},
      {"continuation without a start",
       frame(0x80, "x"),
       {"error:WebSocket protocol error: Continue frame but nothing to continue"},
       std::string("\x88\x02\x03\xea", 4)},
      {"new message inside a fragmented one",
       frame(0x01, "a") + frame(0x81, "b"),
       {"error:WebSocket protocol error: While waiting for more fragments received: Text"},
       std::string("\x88\x02\x03\xea", 4)},
      {"invalid utf-8",
       frame(0x81, "\xff"),
       {"error:WebSocket protocol error: UTF-8 encoding error"},
       std::string("\x88\x02\x03\xef", 4)},
      {"utf-8 cut at the end of the message",
       frame(0x01, "a") + frame(0x80, "\xe2\x80"),
       {"error:WebSocket protocol error: UTF-8 encoding error"},
       std::string("\x88\x02\x03\xef", 4)},
      {"frame over 16 MiB",
       header_only(0x81, (16u << 20) + 1),
       {"error:WebSocket protocol error: Space limit exceeded: Message too long: 16777217 > "
        "16777216"},
       std::string("\x88\x02\x03\xf1", 4)},
      {"close with one byte",
       frame(0x88, "x"),
       {"error:WebSocket protocol error: Invalid close sequence"},
       std::string("\x88\x02\x03\xea", 4)},
      {"close with a reserved code",
       frame(0x88, std::string("\x03\xed", 2)),
       {"error:WebSocket protocol error: Invalid close code 1005"},
       std::string("\x88\x02\x03\xea", 4)},
      {"dropped mid-frame",
       frame(0x81, "hello").substr(0, 6),
       {"error:WebSocket protocol error: Connection reset without closing handshake"},
       ""},
  };
  for (const auto& c : cases) {
    auto run = talk(upgrade, c.frames);
    EXPECT_EQ(run.events, c.events) << c.name;
    EXPECT_EQ(after_handshake(run.received), c.reply) << c.name;
  }
}

// Payloads are unmasked and UTF-8 checked in blocks of 128 KiB: sequences and fragments
// that straddle block edges arrive intact, and a fault is reported only once its frame
// has been read whole, wherever the block it sits in.
TEST(WebSocketFrames, LargeTextsAcrossPayloadBlocks) {
  constexpr std::size_t kBlock = 128 * 1024;
  auto text_of = [](std::size_t n, std::size_t sequence_at) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>('a' + i % 26));
    if (sequence_at + 3 <= n) t.replace(sequence_at, 3, "\xe2\x80\x94");
    return t;
  };
  const std::string upgrade = std::string(kUpgrade) + "\r\n";
  const std::string dash_on_edge = text_of(kBlock + 1000, kBlock - 1);
  const std::string three_blocks = text_of(3 * kBlock + 5, 2 * kBlock - 2);
  const std::string fragments_text = text_of(kBlock * 2 + 300, kBlock + 99);
  std::string bad = text_of(2 * kBlock + 10, 0);
  bad[kBlock + 17] = '\xff';

  struct Case {
    const char* name;
    std::string frames;
    Events events;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"empty text", frame(0x81, "") + kCloseNormal, {"text:", "close"}, {""}},
      {"sequence across a block edge",
       frame(0x81, dash_on_edge) + kCloseNormal,
       {"text:" + std::to_string(dash_on_edge.size()), "close"},
       {dash_on_edge}},
      {"three blocks and a bit",
       frame(0x81, three_blocks) + kCloseNormal,
       {"text:" + std::to_string(three_blocks.size()), "close"},
       {three_blocks}},
      {"fragments of odd sizes, a sequence split between two",
       frame(0x01, fragments_text.substr(0, kBlock + 100)) +
           frame(0x00, fragments_text.substr(kBlock + 100, kBlock - 1)) +
           frame(0x80, fragments_text.substr(2 * kBlock + 99)) + kCloseNormal,
       {"text:" + std::to_string(fragments_text.size()), "close"},
       {fragments_text}},
      {"fault in the second block",
       frame(0x81, bad),
       {"error:WebSocket protocol error: UTF-8 encoding error"},
       {}},
      {"fault in a frame that never ends: the missing bytes are reported",
       frame(0x81, bad).substr(0, 2 * kBlock),
       {"error:WebSocket protocol error: Connection reset without closing handshake"},
       {}},
  };
  for (const Case& c : cases) {
    auto run = talk(upgrade, c.frames);
    EXPECT_EQ(run.events, c.events) << c.name;
    EXPECT_TRUE(run.texts == c.texts) << c.name;
  }
}

TEST(WebSocketFrames, MessageOver64MiBEndsTheConnection) {
  // Five fragments of 14 MiB each; the fifth passes the message limit.
  std::string frames;
  // 14 MiB stays under the 16 MiB limit for a single frame, so only the limit on the whole message
  // can stop this one.
  const std::string chunk(14u << 20, 'a');
  frames += frame(0x01, chunk);
  for (int i = 0; i < 3; ++i) frames += frame(0x00, chunk);
  // Four fragments make 56 MiB, and the fifth would bring the message to 70 MiB, or 73400320
  // bytes. Its header alone is enough: the announced length is refused before any payload comes.
  frames += header_only(0x80, 14u << 20);
  auto run = talk(std::string(kUpgrade) + "\r\n", frames);
  EXPECT_EQ(run.events,
            Events{"error:WebSocket protocol error: Space limit exceeded: Message too long: "
                   "73400320 > 67108864"});
}

// Many connections served at once, each with the given budget, handshake and message time
// limits; what each saw is kept in the order the connections were accepted. The text
// "flood" is answered with 8 MiB, more than the socket buffers hold.
class Server {
 public:
  Server(std::size_t budget, std::size_t largest_message, int connections,
         std::chrono::milliseconds time_limit = kHandshakeTimeLimit,
         std::chrono::milliseconds payload_time_limit = kPayloadTimeLimit)
      : budget_(budget, largest_message),
        payload_time_limit_(payload_time_limit),
        seen_(static_cast<std::size_t>(connections)) {
    asio::co_spawn(io_, accept_all(connections, time_limit), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // A test that failed early does not wait for connections that never end.
  ~Server() {
    io_.stop();
    join();
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  const MessageBudget& budget() const { return budget_; }
  // Connections whose serving has ended.
  int ended() const { return ended_.load(); }
  // Waits for every connection to end; what each saw.
  const std::vector<Events>& join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  asio::awaitable<void> accept_all(int connections, std::chrono::milliseconds time_limit) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(connections); ++i) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Spawned rather than awaited, so a stalled connection does not hold up the next accept.
      // Slot i belongs to the i-th connection accepted.
      asio::co_spawn(io_, serve(std::move(socket), &seen_[i], time_limit), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, Events* events,
                              std::chrono::milliseconds time_limit) {
    WebSocket ws(std::move(socket), budget_, {}, payload_time_limit_);
    struct Ended {
      std::atomic<int>& count;
      ~Ended() { ++count; }
    } ended{ended_};
    if (auto a = co_await ws.accept(time_limit); !a) {
      events->push_back("error:" + a.error().description);
      co_return;
    }
    for (;;) {
      auto m = co_await ws.read();
      if (!m) {
        events->push_back("error:" + m.error().description);
        co_return;
      }
      if (m->kind == MessageKind::kClose) break;
      const std::string_view text = m->payload.view();
      // Large texts here repeat one letter; a byte out of place shows.
      const bool intact = text.size() <= 64 || text.find_first_not_of(text[0]) == text.npos;
      events->push_back(
          "text:" + (text.size() > 64 ? std::to_string(text.size()) : std::string(text)) +
          (intact ? "" : " (garbled)"));
      if (text == "flood") {
        if (auto w = co_await ws.write_text(std::string(8u << 20, 'f')); !w) {
          events->push_back("error:" + w.error().description);
          co_return;
        }
        continue;
      }
      co_await ws.write_text("echo:" + std::to_string(text.size()));
    }
    events->push_back("close");
    ws.close();
  }

  MessageBudget budget_;  // outlives the connections' coroutines
  std::chrono::milliseconds payload_time_limit_;
  std::atomic<int> ended_{0};
  // Declared before acceptor_, whose initializer needs it, as members are built in declaration
  // order.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  // Sized once in the constructor and never resized, because the running coroutines hold pointers
  // to its elements.
  std::vector<Events> seen_;
  std::thread thread_;
};

// A client on plain blocking sockets; a write the server does not read yet may run on a
// thread of its own.
class Client {
 public:
  explicit Client(const tcp::endpoint& server) : socket_(io_) { socket_.connect(server); }
  void upgrade() {
    send(std::string(kUpgrade) + "\r\n");
    std::string response;
    asio::read_until(socket_, asio::dynamic_buffer(response), "\r\n\r\n");
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // send(), false once the connection is gone.
  bool try_send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The payload of the server's next frame (always short here).
  std::string receive() {
    unsigned char header[2];
    asio::read(socket_, asio::buffer(header));
    std::string payload(header[1] & 0x7F, '\0');
    asio::read(socket_, asio::buffer(payload));
    return payload;
  }
  // The payload of the server's next frame, of any size.
  std::string receive_large() {
    unsigned char header[10];
    asio::read(socket_, asio::buffer(header, 2));
    std::uint64_t n = header[1] & 0x7F;
    if (n >= 126) {
      const std::size_t more = n == 126 ? 2 : 8;
      asio::read(socket_, asio::buffer(header + 2, more));
      n = 0;
      for (std::size_t i = 0; i < more; ++i) n = (n << 8) | header[2 + i];
    }
    std::string payload(n, '\0');
    asio::read(socket_, asio::buffer(payload));
    return payload;
  }
  // Everything until the server closes.
  std::string rest() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Polls cond for up to ten seconds.
bool eventually(const std::function<bool()>& cond) {
  // 1000 rounds of 10 ms. cond is asked once more on return, so it should describe a state that
  // lasts, not one that passes.
  for (int i = 0; i < 1000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

constexpr std::size_t kKiB = 1024;

// Three 200 KiB frames, claimed as they come, fill a 512 KiB budget: a connection stalled
// inside its frame holds its bytes, one left without room waits unread, while a fourth
// gets its short text answered at once. Once the stalled ones go on, all are read whole.
TEST(WebSocketBudget, StalledLargeFramesWaitWhileOthersAreAnswered) {
  constexpr std::size_t kFrame = 200 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 4);
  std::vector<std::unique_ptr<Client>> stalled;
  const std::string big = frame(0x81, std::string(kFrame, 'a'));
  quillmar::test_support::HeldWriters writers;  // which connection waits is up to the server
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Client>(server.endpoint()));
    stalled.back()->upgrade();
    writers.start(stalled.back().get(), std::string_view(big).substr(0, big.size() - 1000),
                  std::string_view(big).substr(big.size() - 1000));
  }
  ASSERT_TRUE(eventually(
      [&] { return server.budget().held() >= 2 * kFrame && server.budget().waiting() >= 1; }));

  Client bystander(server.endpoint());
  bystander.upgrade();
  bystander.send(frame(0x81, "hi"));
  EXPECT_EQ(bystander.receive(), "echo:2");

  writers.go();
  for (std::size_t i = 0; i < 3; ++i) {
    writers.join(i);
    EXPECT_EQ(stalled[i]->receive(), "echo:204800") << i;
    stalled[i]->send(kCloseNormal);
  }
  bystander.send(kCloseNormal);
  const Events whole = {"text:204800", "close"};
  EXPECT_EQ(server.join(), (std::vector<Events>{whole, whole, whole, {"text:hi", "close"}}));
  EXPECT_EQ(server.budget().held(), 0u);
}

// Three messages in fragments, each holding part of its first fragment when the budget
// runs short: the one that claimed last may always go on, so none waits for the others'
// bytes for good, and all three are read whole.
TEST(WebSocketBudget, FragmentedMessagesNeverHoldEachOtherUpForGood) {
  constexpr std::size_t kFirst = 150 * kKiB;
  constexpr std::size_t kSecond = 100 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 3);
  const std::string first = frame(0x01, std::string(kFirst, 'b'));
  const std::string second = frame(0x80, std::string(kSecond, 'b'));
  std::vector<std::unique_ptr<Client>> clients;
  quillmar::test_support::HeldWriters writers;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    clients.back()->upgrade();
    writers.start(clients.back().get(), first, second);
  }
  ASSERT_TRUE(eventually(
      [&] { return server.budget().held() >= 2 * kFirst && server.budget().waiting() >= 1; }));
  writers.go();
  for (std::size_t i = 0; i < 3; ++i) {
    writers.join(i);
    EXPECT_EQ(clients[i]->receive(), "echo:256000") << i;
    clients[i]->send(kCloseNormal);
  }
  const Events whole = {"text:256000", "close"};
  EXPECT_EQ(server.join(), (std::vector<Events>{whole, whole, whole}));
}

// Frames announced but never sent hold one block each, not their size: a frame that
// would not have fitted beside theirs is read at once. Their connections end when the
// payload stops, with no Close (the peer reads nothing), and their bytes go back.
TEST(WebSocketBudget, AnnouncedFramesHoldOneBlockAndEndWhenThePayloadStalls) {
  constexpr std::size_t kFrame = 200 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 3, kHandshakeTimeLimit, std::chrono::milliseconds(300));
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<Client>(server.endpoint()));
    stalled.back()->upgrade();
    stalled.back()->send(header_only(0x81, kFrame));
  }
  ASSERT_TRUE(eventually([&] { return server.budget().held() == 2 * 128 * kKiB; }));
  Client whole(server.endpoint());
  whole.upgrade();
  whole.send(frame(0x81, std::string(kFrame, 'c')));
  EXPECT_EQ(whole.receive(), "echo:204800");
  whole.send(kCloseNormal);
  for (auto& s : stalled) EXPECT_EQ(s->rest(), "");
  const Events timed_out = {"error:WebSocket protocol error: Message timed out"};
  EXPECT_EQ(server.join(), (std::vector<Events>{timed_out, timed_out, {"text:204800", "close"}}));
  EXPECT_EQ(server.budget().held(), 0u);
}

// A connection waiting for the budget leaves the queue when its peer goes away; the
// others are not held up by it.
TEST(WebSocketBudget, AWaiterWhosePeerLeavesLeavesTheQueue) {
  constexpr std::size_t kFrame = 200 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 4);
  const std::string big = frame(0x81, std::string(kFrame, 'a'));
  std::vector<std::unique_ptr<Client>> stalled;
  quillmar::test_support::HeldWriters writers;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<Client>(server.endpoint()));
    stalled.back()->upgrade();
    writers.start(stalled.back().get(), std::string_view(big).substr(0, big.size() - 1000),
                  std::string_view(big).substr(big.size() - 1000));
  }
  ASSERT_TRUE(eventually([&] { return server.budget().held() == 2 * kFrame; }));
  {
    Client leaving(server.endpoint());
    leaving.upgrade();
    leaving.send(big.substr(0, 64 * kKiB));
    ASSERT_TRUE(eventually([&] { return server.budget().waiting() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return server.budget().waiting() == 0; }));
  Client bystander(server.endpoint());
  bystander.upgrade();
  bystander.send(frame(0x81, "hi"));
  EXPECT_EQ(bystander.receive(), "echo:2");
  bystander.send(kCloseNormal);
  writers.go();
  for (std::size_t i = 0; i < 2; ++i) {
    writers.join(i);
    EXPECT_EQ(stalled[i]->receive(), "echo:204800") << i;
    stalled[i]->send(kCloseNormal);
  }
  const Events whole = {"text:204800", "close"};
  EXPECT_EQ(server.join(),
            (std::vector<Events>{
                whole,
                whole,
                {"error:WebSocket protocol error: Connection reset without closing handshake"},
                {"text:hi", "close"}}));
  EXPECT_EQ(server.budget().held(), 0u);
}

// A message must come in whole within the time limit, the gaps before its further frames
// included, and Pings meanwhile do not count: two messages that each sent a first
// fragment and then stopped, holding all the budget a third needs, end, their bytes go
// back, and the third, waiting meanwhile, is read whole.
TEST(WebSocketBudget, MessagesThatStopBetweenFramesEndAndGiveTheirBytesBack) {
  constexpr std::size_t kFragment = 200 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 3, kHandshakeTimeLimit, std::chrono::milliseconds(500));
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<Client>(server.endpoint()));
    holders.back()->upgrade();
    holders.back()->send(frame(0x01, std::string(kFragment, 'h')));
  }
  ASSERT_TRUE(eventually([&] { return server.budget().held() == 2 * kFragment; }));
  Client waiting(server.endpoint());
  waiting.upgrade();
  quillmar::test_support::HeldWriters writer;  // blocks while the budget is full
  const std::string whole = frame(0x81, std::string(kFragment, 'w'));
  writer.start(&waiting, whole, "");
  ASSERT_TRUE(eventually([&] { return server.budget().waiting() == 1; }));
  // Pings keep coming on the first holder, past the limit; its message still ends in time
  // (and then the Pings find the connection gone).
  for (int i = 0; i < 10 && holders[0]->try_send(frame(0x89, "p")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(eventually([&] { return server.ended() == 2; }));
  EXPECT_EQ(waiting.receive(), "echo:204800");
  waiting.send(kCloseNormal);
  writer.go();
  const Events timed_out = {"error:WebSocket protocol error: Message timed out"};
  EXPECT_EQ(server.join(), (std::vector<Events>{timed_out, timed_out, {"text:204800", "close"}}));
  EXPECT_EQ(server.budget().held(), 0u);
}

// A reply larger than the socket's send buffer goes out in several writes, as the peer
// takes it; one of which the peer takes nothing for the time limit ends the connection.
TEST(WebSocketFrames, ALargeReplyGoesOutAsThePeerTakesIt) {
  Server server(512 * kKiB, 256 * kKiB, 1, kHandshakeTimeLimit, std::chrono::milliseconds(300));
  Client slow(server.endpoint());
  slow.upgrade();
  slow.send(frame(0x81, "flood"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the send buffer fills
  EXPECT_EQ(slow.receive_large(), std::string(8u << 20, 'f'));
  slow.send(kCloseNormal);
  EXPECT_EQ(server.join(), (std::vector<Events>{{"text:flood", "close"}}));
}

TEST(WebSocketFrames, AReplyThePeerDoesNotTakeEndsTheConnection) {
  Server server(512 * kKiB, 256 * kKiB, 1, kHandshakeTimeLimit, std::chrono::milliseconds(300));
  Client idle(server.endpoint());
  idle.upgrade();
  idle.send(frame(0x81, "flood"));
  ASSERT_TRUE(eventually([&] { return server.ended() == 1; }));
  EXPECT_EQ(server.join(), (std::vector<Events>{{"text:flood",
                                                 "error:WebSocket protocol error: Reply not "
                                                 "taken in time"}}));
}

// The CPU time this process has used, user and system, in clock ticks.
long cpu_ticks() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A message waiting for the budget, its bytes queued unread, does not spin the network
// thread: well under 0.5 s of CPU in 3 s of waiting.
TEST(WebSocketBudget, AWaitingMessageCostsNoCpu) {
  constexpr std::size_t kFrame = 200 * kKiB;
  Server server(512 * kKiB, 256 * kKiB, 3);
  const std::string big = frame(0x81, std::string(kFrame, 'a'));
  std::vector<std::unique_ptr<Client>> clients;
  quillmar::test_support::HeldWriters writers;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    clients.back()->upgrade();
    writers.start(clients.back().get(), std::string_view(big).substr(0, big.size() - 1000),
                  std::string_view(big).substr(big.size() - 1000));
    if (i == 1) {
      ASSERT_TRUE(eventually([&] { return server.budget().held() == 2 * kFrame; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return server.budget().waiting() == 1; }));
  const long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double seconds = static_cast<double>(cpu_ticks() - before) / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(seconds, 0.5);
  writers.go();
  for (std::size_t i = 0; i < 3; ++i) {
    writers.join(i);
    EXPECT_EQ(clients[i]->receive(), "echo:204800") << i;
    clients[i]->send(kCloseNormal);
  }
  const Events whole = {"text:204800", "close"};
  EXPECT_EQ(server.join(), (std::vector<Events>{whole, whole, whole}));
}

// The upgrade request must be complete within the time limit, however it is split.
TEST(WebSocketHandshake, RequestMustBeCompleteWithinTheTimeLimit) {
  Server server(512 * kKiB, 256 * kKiB, 2, std::chrono::milliseconds(300));
  const std::string request = std::string(kUpgrade) + "\r\n";
  Client slow(server.endpoint());
  slow.send(request.substr(0, 30));
  EXPECT_EQ(slow.rest(), "");

  Client pieces(server.endpoint());
  for (std::size_t at = 0; at < request.size(); at += 40) {
    pieces.send(request.substr(at, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pieces.send(kCloseNormal);
  EXPECT_EQ(after_handshake(pieces.rest()), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(
      server.join(),
      (std::vector<Events>{{"error:WebSocket protocol error: Handshake timed out"}, {"close"}}));
}

}  // namespace
}  // namespace quillmar::server
