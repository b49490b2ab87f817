// Starts AGENT (with the environment it was given) and prints the time from exec to the
// first accepted connection on 127.0.0.1:47777, then stops the agent.
// usage: startup_time AGENT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Probes the port once before the launch, so that a listener already there is not timed as the
// agent, then spawns the agent and keeps trying fresh connections until one succeeds or ten
// seconds pass. The child is signalled and waited for before the result is judged, after a timeout
// too.
extern char** environ;

namespace {
bool accepts() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47777);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_time AGENT\n");
    return 2;
  }
  if (accepts()) {
    std::fprintf(stderr, "port 47777 is already taken\n");
    return 1;
  }
  char* child_argv[] = {argv[1], nullptr};
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) return 1;
  bool up = false;
  auto deadline = start + std::chrono::seconds(10);
  while (!(up = accepts()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto ready = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!up) return 1;
  std::printf("startup_ms=%.2f\n",
              std::chrono::duration<double, std::milli>(ready - start).count());
  return 0;
}
