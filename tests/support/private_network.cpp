/*
 * Moves the process into a new network namespace and brings up its loopback interface, but only
 * when the environment asks; otherwise it reports success and changes nothing.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quillmar::test_support {

namespace {

// Reads errno, so it must run before another call can change it.
std::string failed(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> enter_private_network_if_asked() {
  const char* asked = std::getenv(kPrivateNetworkVariable);
  if (!asked || std::string_view(asked) != "1") return {};
  // unshare moves only the calling thread; threads and processes started later inherit the
  // namespace.
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(failed("unshare(CLONE_NEWNET)"));
  // A new namespace's loopback is down; up, it has 127.0.0.1 and ::1.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failed("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting the new ones keeps the rest.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // The message is built before close, which could overwrite errno.
  const std::string error = up ? "" : failed("bringing up lo");
  ::close(fd);
  if (!up) return std::unexpected(error);
  return {};
}

}  // namespace quillmar::test_support
