// Closed-loop WebSocket load client: N connections to 127.0.0.1:47777, each with one
// request in flight, for a fixed time. Prints one line:
//   connections=N requests=R seconds=S rps=X p50_us=A p99_us=B errors=E
// usage: load_client CONNECTIONS SECONDS [THREADS] [MESSAGE] [ORIGIN]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Drives the load with one coroutine per connection, all on a single io_context run by THREADS
// threads. main sets the message, origin and time window before any coroutine starts; after that
// they are only read. Each coroutine gathers its own latencies and merges them here when it ends,
// and main sorts them once all threads are done.
struct Shared {
  std::string message;
  std::string origin;
  Clock::time_point start_measuring;
  Clock::time_point stop;
  std::atomic<int> errors{0};
  std::atomic<int> ready{0};
  std::mutex mutex;
  std::vector<std::uint32_t> latencies_us;  // guarded by mutex
};

// Holds a plain pointer, so shared must outlive the coroutine; main keeps it until every thread
// has joined.
asio::awaitable<void> connection(Shared* shared) {
  std::vector<std::uint32_t> mine;
  mine.reserve(1 << 16);
  try {
    auto executor = co_await asio::this_coro::executor;
    websocket::stream<tcp::socket> ws(executor);
    co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), 47777},
                                           asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    // The decorator edits the upgrade request, so it must be set before the handshake.
    if (!shared->origin.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [o = shared->origin](websocket::request_type& req) { req.set("Origin", o); }));
    }
    co_await ws.async_handshake("127.0.0.1:47777", "/", asio::use_awaitable);
    ws.text(true);
    ++shared->ready;
    boost::beast::flat_buffer buffer;
    // stop is checked only between requests, so the last one may end after it; the test below
    // leaves that one out, along with those sent during warm-up.
    while (Clock::now() < shared->stop) {
      auto sent = Clock::now();
      co_await ws.async_write(asio::buffer(shared->message), asio::use_awaitable);
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      auto done = Clock::now();
      if (sent >= shared->start_measuring && done <= shared->stop) {
        mine.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(done - sent).count()));
      }
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  } catch (const std::exception&) {
    // A failure above, the close included, ends this connection and counts once; latencies
    // gathered so far are still merged below.
    ++shared->errors;
  }
  // No co_await follows, so the lock is never held across a suspension.
  std::lock_guard lock(shared->mutex);
  shared->latencies_us.insert(shared->latencies_us.end(), mine.begin(), mine.end());
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: load_client CONNECTIONS SECONDS [THREADS] [MESSAGE] [ORIGIN]\n");
    return 2;
  }
  int connections = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  Shared shared;
  shared.message = argc > 4 ? argv[4] : R"({"type":"Status"})";
  shared.origin = argc > 5 ? argv[5] : "";
  // A short warm-up, then the measured window; every loop ends at `stop`.
  auto warmup = std::chrono::milliseconds(300);
  shared.start_measuring = Clock::now() + std::chrono::seconds(2) + warmup;
  shared.stop =
      shared.start_measuring + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));

  asio::io_context io(threads);
  for (int i = 0; i < connections; ++i) asio::co_spawn(io, connection(&shared), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  auto& l = shared.latencies_us;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) {
    return l.empty() ? 0u : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))];
  };
  std::printf("connections=%d requests=%zu seconds=%.2f rps=%.0f p50_us=%u p99_us=%u errors=%d\n",
              connections, l.size(), seconds, l.size() / seconds, pct(0.50), pct(0.99),
              shared.errors.load());
  return shared.errors.load() == 0 ? 0 : 1;
}
