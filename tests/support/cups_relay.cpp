#include "support/cups_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace quillmar::test_support {

enum class Fault { kNone, kDropReply, kCutRequest, kCutAtChunk, kStall };

// Follows a request's bytes far enough to tell where its chunks begin and end.
class ChunkReader {
 public:
  // How many of data's bytes can go on before the next boundary between two chunks (all of
  // them when none is in data); at_boundary() then says whether one was reached.
  std::size_t until_boundary(std::string_view data) {
    std::size_t used = 0;
    boundary_ = false;
    while (used < data.size()) {
      if (phase_ == kHeaders) {
        line_ += data[used++];
        if (line_.ends_with("\r\n\r\n")) {
          chunked_ = line_.find("Transfer-Encoding: chunked") != std::string::npos;
          phase_ = chunked_ ? kSize : kBody;
          line_.clear();
        }
      } else if (phase_ == kSize) {
        line_ += data[used++];
        if (line_.ends_with("\r\n")) {
          remaining_ = std::stoul(line_, nullptr, 16) + 2;
          line_.clear();
          phase_ = kData;
        }
      } else if (phase_ == kData) {
        const std::size_t n = std::min(remaining_, data.size() - used);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          phase_ = kSize;
          boundary_ = true;
          return used;
        }
      } else {
        used = data.size();
      }
    }
    return used;
  }
  bool at_boundary() const { return boundary_; }
  bool chunked() const { return chunked_; }

 private:
  enum Phase { kHeaders, kSize, kData, kBody } phase_ = kHeaders;
  std::string line_;
  std::size_t remaining_ = 0;
  bool chunked_ = false;
  bool boundary_ = false;
};

struct CupsRelay::State {
  std::string scheduler;
  int listener = -1;
  int stop = -1;
  std::mutex mutex;
  Fault fault = Fault::kNone;  // guarded by mutex: armed for the next Print-Job
  std::size_t cut_after = 0;   // guarded by mutex
  int skip = 0;                // guarded by mutex: requests to let pass first
  std::atomic<int> broken = 0;
  std::vector<std::jthread> threads;  // guarded by mutex

  // The armed fault, taken by the request that meets it.
  std::pair<Fault, std::size_t> take() {
    std::lock_guard lock(mutex);
    if (fault != Fault::kNone && skip > 0) {
      --skip;
      return {Fault::kNone, 0};
    }
    const auto taken = std::pair{fault, cut_after};
    fault = Fault::kNone;
    return taken;
  }
};

namespace {

constexpr std::string_view kPrintJobLine = "POST /printers/";
constexpr std::string_view kContinue = "HTTP/1.1 100";

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Relays one connection until either end closes, a fault ends it, or the relay stops
// (at most ten minutes, whatever happens).
void relay(std::shared_ptr<CupsRelay::State> state, int client) {
  const int scheduler = connect_to(state->scheduler);
  Fault fault = Fault::kNone;  // the one this connection's current request meets
  std::size_t cut_after = 0;
  std::size_t sent = 0;  // bytes of the broken request sent on
  std::string tail;      // the last bytes from the client, for a line split in two reads
  std::string reply;     // the scheduler's bytes held back while a reply is dropped
  ChunkReader chunks;    // of the request to cut at a chunk
  bool stalled = false;  // nothing more is read from the client
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (scheduler >= 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{client, static_cast<short>(stalled ? 0 : POLLIN), 0},
                     {scheduler, POLLIN, 0},
                     {state->stop, POLLIN, 0}};
    if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
    if (stalled && (fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
    if (fds[0].revents != 0 && !stalled) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      std::string_view data(buffer, static_cast<std::size_t>(n));
      if (fault == Fault::kNone) {
        const std::string seen = tail + std::string(data);
        const auto at = seen.find(kPrintJobLine);
        // The last bytes, for a line split between reads; never a line already seen.
        const std::size_t keep_from = std::max(
            at == std::string::npos ? 0 : at + 1,
            seen.size() > kPrintJobLine.size() ? seen.size() - kPrintJobLine.size() + 1 : 0);
        if (at != std::string::npos) {
          std::tie(fault, cut_after) = state->take();
          chunks = ChunkReader();
          // Counted from the request line on (the part of it in an earlier read included);
          // what comes before it ends the request before.
          sent = at < tail.size() ? tail.size() - at : 0;
          const std::size_t before = at < tail.size() ? 0 : at - tail.size();
          if (!write_all(scheduler, data.substr(0, before))) break;
          data.remove_prefix(before);
        }
        tail = seen.substr(std::min(keep_from, seen.size()));
      }
      if (fault == Fault::kCutAtChunk) {
        bool cut = false;
        while (!data.empty()) {
          const std::size_t n = chunks.until_boundary(data);
          if (!write_all(scheduler, data.substr(0, n))) break;
          sent += n;
          data.remove_prefix(n);
          if ((chunks.at_boundary() || !chunks.chunked()) && sent >= cut_after) {
            cut = true;
            break;
          }
        }
        if (cut) {
          ++state->broken;
          break;
        }
        continue;
      }
      if (fault == Fault::kCutRequest || fault == Fault::kStall) {
        const std::size_t room = cut_after > sent ? cut_after - sent : 0;
        if (data.size() >= room) {
          write_all(scheduler, data.substr(0, room));
          ++state->broken;
          if (fault == Fault::kCutRequest) break;
          stalled = true;  // the rest of what was read is never sent
          continue;
        }
        sent += data.size();
      }
      if (!write_all(scheduler, data)) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(scheduler, buffer, sizeof buffer);
      if (n <= 0) break;
      if (fault != Fault::kDropReply) {
        if (!write_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
        continue;
      }
      reply.append(buffer, static_cast<std::size_t>(n));
      // An interim answer passes; the final one does not.
      while (reply.starts_with(kContinue) && reply.find("\r\n\r\n") != std::string::npos) {
        const std::size_t end = reply.find("\r\n\r\n") + 4;
        if (!write_all(client, std::string_view(reply).substr(0, end))) break;
        reply.erase(0, end);
      }
      if (reply.size() >= kContinue.size() && !reply.starts_with(kContinue)) {
        ++state->broken;
        break;
      }
    }
  }
  if (scheduler >= 0) ::close(scheduler);
  ::close(client);
}

}  // namespace

std::expected<std::unique_ptr<CupsRelay>, std::string> CupsRelay::start(
    const std::string& scheduler_socket, const std::string& relay_socket) {
  std::unique_ptr<CupsRelay> relay_of(new CupsRelay);
  relay_of->socket_ = relay_socket;
  auto state = std::make_shared<State>();
  state->scheduler = scheduler_socket;
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  state->stop = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (relay_socket.size() >= sizeof addr.sun_path) return std::unexpected("relay path too long");
  std::strncpy(addr.sun_path, relay_socket.c_str(), sizeof addr.sun_path - 1);
  ::unlink(relay_socket.c_str());
  if (state->listener < 0 || state->stop < 0 ||
      ::bind(state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener, 64) != 0) {
    return std::unexpected("relay: " + std::string(std::strerror(errno)));
  }
  relay_of->state_ = state;
  std::lock_guard lock(state->mutex);
  state->threads.emplace_back([state] {
    for (;;) {
      pollfd fds[2] = {{state->listener, POLLIN, 0}, {state->stop, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(state->mutex);
      state->threads.emplace_back(relay, state, client);
    }
  });
  return relay_of;
}

CupsRelay::~CupsRelay() {
  if (!state_) return;
  const std::uint64_t one = 1;
  (void)::write(state_->stop, &one, sizeof one);
  std::vector<std::jthread> threads;
  {
    // The accepting thread takes the lock to add a thread: join it first, outside.
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  threads.clear();  // joins the acceptor, which may have added more meanwhile
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  threads.clear();
  ::close(state_->listener);
  ::close(state_->stop);
  ::unlink(socket_.c_str());
}

void CupsRelay::drop_reply() {
  std::lock_guard lock(state_->mutex);
  state_->skip = 0;
  state_->fault = Fault::kDropReply;
}

void CupsRelay::cut_request(std::size_t after_bytes, bool at_chunk, int skip) {
  std::lock_guard lock(state_->mutex);
  state_->skip = skip;
  state_->fault = at_chunk ? Fault::kCutAtChunk : Fault::kCutRequest;
  state_->cut_after = after_bytes;
}

void CupsRelay::stall_request(std::size_t after_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->skip = 0;
  state_->fault = Fault::kStall;
  state_->cut_after = after_bytes;
}

int CupsRelay::broken() const { return state_->broken; }

}  // namespace quillmar::test_support
