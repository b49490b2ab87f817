#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/diag.h"
#include "base/json.h"
#include "base/os_error.h"

namespace quillmar::shell {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// Bounds what a client can make answer_launch buffer: without a newline in the first 1048576 bytes
// the read ends with an error and the connection closes unanswered.
constexpr std::size_t kMaxLine = 1 << 20;
// Both sides use this constant. sizeof counts the terminating null as well, so it is 4 for a
// 3-byte answer.
constexpr char kAnswer[] = "ok\n";

std::string errno_text() { return os_error_text(errno); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // sun_path has to hold the terminating null too, which the memcpy below copies along. With
  // Linux's 108 bytes the longest path that passes is 107 characters.
  if (s.size() >= sizeof addr.sun_path) {
    return std::unexpected("socket path too long: " + diag::quote(s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

enum class Handover { kDone, kNobodyListens };

// Hands the launch to the instance behind the socket: kNobodyListens when the connection
// is refused (the instance is starting or just ended), an error when it broke off.
std::expected<Handover, std::string> hand_over(const sockaddr_un& addr, const Launch& launch) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("unable to create a socket: " + errno_text());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ENOENT covers the moment when the lock's holder has not bound its socket yet, ECONNREFUSED a
    // socket file without a listener. Both can pass, so acquire tries again.
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::kNobodyListens;
    return std::unexpected("unable to reach the running instance: " + errno_text());
  }
  // Ten seconds for each single send or recv, not for the whole exchange. A call that times out
  // returns -1 and ends the hand-over with an error.
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  std::string line = launch_line(launch) + "\n";
  // send may take only part of a long line, so the loop goes on from what is done. MSG_NOSIGNAL
  // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("unable to reach the running instance: " + errno_text());
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16];
  // Reads for up to one byte more than the answer has, so the usual way out is end of file after
  // "ok\n". A longer reply such as "ok\nx" reaches 4 bytes, leaves the loop and fails the
  // comparison.
  while (answer.size() < sizeof kAnswer) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("the running instance did not answer: " + errno_text());
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer != kAnswer) return std::unexpected("the running instance did not answer");
  return Handover::kDone;
}

// Owns the socket, so each way out closes the connection, and that close is the end of file
// hand_over waits for. A launch that cannot be read gets no answer, which the sender reports as an
// error.
asio::awaitable<void> answer_launch(stream_protocol::socket socket,
                                    std::function<void(Launch)> on_launch) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine),
                                                 '\n', asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // n counts the newline, and the buffer may hold bytes beyond it: for "{}\n" n is 3 and the
  // message is the first 2 bytes.
  auto launch = read_launch_line(std::string_view(buffer).substr(0, n - 1));
  if (!launch) {
    diag::line("ignored a second launch: " + launch.error());
    co_return;
  }
  // Runs before the answer is written, so the later launch waits for the callback. One that takes
  // over ten seconds makes the sender's recv time out.
  on_launch(std::move(*launch));
  co_await asio::async_write(socket, asio::buffer(kAnswer, sizeof kAnswer - 1),
                             asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_launches(stream_protocol::acceptor acceptor,
                                      std::function<void(Launch)> on_launch) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: give the process a moment rather than spin.
      diag::line("second-launch socket: accept failed: " + os_error_text(ec.value()));
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Spawned rather than awaited, so a slow client does not keep the next one from being
    // accepted. Each exchange gets its own copy of on_launch.
    asio::co_spawn(acceptor.get_executor(), answer_launch(std::move(socket), on_launch),
                   asio::detached);
  }
}

}  // namespace

Launch this_launch(int argc, char** argv) {
  Launch launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  // With the error code a working folder that no longer exists gives an empty cwd instead of an
  // exception.
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  // The first variable that is set and not empty wins, so an empty XDG_ACTIVATION_TOKEN still lets
  // DESKTOP_STARTUP_ID through.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token && *token) {
      launch.activation_token = token;
      break;
    }
  }
  return launch;
}

// The result must not contain a raw newline, because the reader stops at the first one. hand_over
// adds the one that ends the message.
std::string launch_line(const Launch& launch) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("args").begin_array();
  for (const auto& arg : launch.args) w.string(arg);
  w.end_array().key("cwd").string(launch.cwd);
  if (!launch.activation_token.empty()) w.key("activation_token").string(launch.activation_token);
  w.end_object();
  return out;
}

// args and cwd are required, the token is optional, but a value of the wrong type rejects the
// whole message. Other keys are not looked at.
std::expected<Launch, std::string> read_launch_line(std::string_view line) {
  auto value = json::read(line);
  if (!value) return std::unexpected(value.error().text());
  const json::Value* args = value->find("args");
  const json::Value* cwd = value->find("cwd");
  if (!args || !cwd || !args->is_array() || !cwd->is_string()) {
    return std::unexpected("not a launch message");
  }
  Launch launch;
  for (const auto& arg : args->as_array()) {
    if (!arg.is_string()) return std::unexpected("not a launch message");
    launch.args.emplace_back(arg.as_string());
  }
  launch.cwd = std::string(cwd->as_string());
  if (const json::Value* token = value->find("activation_token")) {
    if (!token->is_string()) return std::unexpected("not a launch message");
    launch.activation_token = std::string(token->as_string());
  }
  return launch;
}

InstanceLock::InstanceLock(UniqueFd lock, UniqueFd listener, std::filesystem::path socket_path)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)) {}

std::expected<std::variant<std::unique_ptr<InstanceLock>, HandedOver>, std::string>
InstanceLock::acquire(const std::filesystem::path& dir, const std::string& identifier,
                      const Launch& launch, std::chrono::milliseconds patience) {
  auto lock_path = dir / (identifier + ".lock");
  auto socket_path = dir / (identifier + ".sock");
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // A flock belongs to the open file description, so without O_CLOEXEC a program started from here
  // could keep the lock after this process ends.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    return std::unexpected("unable to open " + diag::quote(lock_path.string()) + ": " +
                           errno_text());
  }
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected("unable to lock " + diag::quote(lock_path.string()) + ": " +
                             errno_text());
    }
    // A broken exchange is not retried: the other side may already have acted on the launch, and a
    // second try could deliver it twice.
    auto handed = hand_over(*addr, launch);
    if (!handed) return std::unexpected(handed.error());
    if (*handed == Handover::kDone) return HandedOver{};
    // Checked after the attempts, so even a patience of zero gets one try at the lock and one at
    // the hand-over.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("another instance holds " + diag::quote(lock_path.string()) +
                             " but does not listen on " + diag::quote(socket_path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // Ours now: whatever socket file is there was left by an instance that has ended.
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected("unable to create a socket: " + errno_text());
  // bind fails on a path that exists, hence the unlink before it, and both need the lock or a live
  // instance would lose its socket file. From listen on, later launches can connect and queue
  // until serve accepts them.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return std::unexpected("unable to listen on " + diag::quote(socket_path.string()) + ": " +
                           errno_text());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<InstanceLock>(
      new InstanceLock(std::move(lock), std::move(listener), std::move(socket_path)));
}

void InstanceLock::serve(Runtime& runtime, std::function<void(Launch)> on_launch) {
  if (!listener_) return;
  // The acceptor takes over the descriptor, while the lock stays with this object, which therefore
  // has to live as long as the instance runs.
  stream_protocol::acceptor acceptor(runtime.context(), stream_protocol(), listener_.release());
  asio::co_spawn(runtime.context(), accept_launches(std::move(acceptor), std::move(on_launch)),
                 asio::detached);
}

}  // namespace quillmar::shell
