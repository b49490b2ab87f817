// ListPrinters and Print as the web app's client sends them: pairs once with CODE, then
// sends one request at a time on each connection and times each from the request's last
// byte to its reply.
//
//   print_client CODE list COUNT
//       COUNT ListPrinters on one connection; prints "p50_ms=.. p99_ms=.. reply=.."
//   print_client CODE details COUNT
//       the same with ListPrinterDetails
//   print_client CODE labels PRINTER CONNECTIONS DIR [once]
//       prints every file DIR/c<C>-<N>.pdf on PRINTER: connection C sends its files in the
//       order of N; prints "labels=.. seconds=.. rate=.. p50_ms=.. p99_ms=.. errors=..".
//       With once, each Print carries "once":true and a job id of its own.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base64_text.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs on one connection, then puts the session token it got into every later request, on that
// connection or on others. Each connection blocks on an io_context of its own, so one thread per
// connection can run them in parallel without sharing. Listing uses a single connection; printing
// labels builds all messages and opens the remaining connections before it starts the clock and
// the threads.
struct Connection {
  // Declared before ws, which is built from it and must be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;

  Connection() {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 47777});
    ws.next_layer().set_option(tcp::no_delay(true));
    // 0 lifts Beast's limit on the size of a reply.
    ws.read_message_max(0);
    ws.handshake("127.0.0.1:47777", "/");
    ws.text(true);
  }
  // The reply and the time from the request's last byte to it.
  std::pair<std::string, double> request(const std::string& message) {
    ws.write(asio::buffer(message));
    // write() returns once the whole message is handed to the socket, so the time spent in it is
    // not counted.
    const auto sent = Clock::now();
    // read() appends, so the previous reply would otherwise stay in front of the new one.
    buffer.clear();
    ws.read(buffer);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    return {boost::beast::buffers_to_string(buffer.data()), ms};
  }
  ~Connection() {
    boost::system::error_code ignored;
    // The overload with an error code, since an exception must not leave a destructor.
    ws.close(websocket::close_code::normal, ignored);
  }
};

// Takes a copy because it sorts. The index is p times the count, rounded down: of 10 values, p =
// 0.5 takes index 5 and p = 0.99 index 9.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int list(Connection& first, const std::string& type, const std::string& token, int count) {
  const std::string message = R"({"type":")" + type + R"(","session_token":")" + token + "\"}";
  std::vector<double> times;
  std::string reply;
  for (int i = 0; i < count; ++i) {
    auto [text, ms] = first.request(message);
    reply = text;
    times.push_back(ms);
  }
  std::printf("p50_ms=%.2f p99_ms=%.2f reply=%s\n", percentile(times, 0.5), percentile(times, 0.99),
              reply.c_str());
  return 0;
}

int labels(Connection& first, const std::string& token, const std::string& printer, int connections,
           const std::filesystem::path& dir, bool once) {
  // Every message is built before the clock starts.
  std::vector<std::vector<std::string>> messages(static_cast<std::size_t>(connections));
  static const std::regex name(R"(c(\d+)-(\d+)\.pdf)");
  std::map<std::pair<int, int>, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name)) files[{std::stoi(m[1]), std::stoi(m[2])}] = entry.path();
  }
  for (const auto& [key, path] : files) {
    if (key.first < 0 || key.first >= connections) continue;
    messages[static_cast<std::size_t>(key.first)].push_back(
        R"({"type":"Print","job_id":")" + std::string(once ? "once-c" : "c") +
        std::to_string(key.first) + "-" + std::to_string(key.second) + R"(","printer":")" +
        printer + R"(","format":"pdf","data_base64":")" + base64(read_file(path)) +
        (once ? R"(","once":true)" : "\"") + R"(,"session_token":")" + token + "\"}");
  }
  std::vector<std::unique_ptr<Connection>> others;
  for (int c = 1; c < connections; ++c) others.push_back(std::make_unique<Connection>());

  std::mutex mutex;
  std::vector<double> times;  // guarded by mutex
  std::atomic<int> errors = 0;
  auto run = [&](Connection& connection, const std::vector<std::string>& mine) {
    std::vector<double> local;
    for (const std::string& message : mine) {
      auto [reply, ms] = connection.request(message);
      if (reply.find(R"("type":"Printed")") == std::string::npos) {
        if (errors++ == 0) std::fprintf(stderr, "print failed: %s\n", reply.c_str());
      }
      local.push_back(ms);
    }
    std::lock_guard lock(mutex);
    times.insert(times.end(), local.begin(), local.end());
  };
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 1; c < connections; ++c) {
    threads.emplace_back(run, std::ref(*others[static_cast<std::size_t>(c - 1)]),
                         std::cref(messages[static_cast<std::size_t>(c)]));
  }
  run(first, messages[0]);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("labels=%zu seconds=%.3f rate=%.1f p50_ms=%.2f p99_ms=%.2f errors=%d\n", times.size(),
              seconds, static_cast<double>(times.size()) / seconds, percentile(times, 0.5),
              percentile(times, 0.99), errors.load());
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool is_list = args.size() == 3 && (args[1] == "list" || args[1] == "details");
  const bool once = args.size() == 6 && args[5] == "once";
  const bool is_labels = (args.size() == 5 || once) && args[1] == "labels";
  if (!is_list && !is_labels) {
    std::fprintf(stderr,
                 "usage: print_client CODE list|details COUNT\n"
                 "       print_client CODE labels PRINTER CONNECTIONS DIR [once]\n");
    return 2;
  }
  try {
    Connection first;
    auto [reply, ms] = first.request(R"({"type":"Pair","code":")" + args[0] + "\"}");
    std::smatch m;
    static const std::regex token(R"re("session_token":"([0-9a-f]+)")re");
    if (!std::regex_search(reply, m, token)) {
      std::fprintf(stderr, "pairing failed: %s\n", reply.c_str());
      return 1;
    }
    if (is_list) {
      return list(first, args[1] == "list" ? "ListPrinters" : "ListPrinterDetails", m[1].str(),
                  std::atoi(args[2].c_str()));
    }
    return labels(first, m[1].str(), args[2], std::atoi(args[3].c_str()), args[4], once);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "print_client: %s\n", e.what());
    return 1;
  }
}
