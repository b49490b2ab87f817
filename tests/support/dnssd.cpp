/*
 * Gives a test a DNS-SD service by driving the dnssd project script, with the lock, the old bus
 * address and the work directory kept in one object. start() takes the lock, changes the
 * environment, makes the directory and then runs the script. Later calls pass that same directory
 * to the script, and the destructor undoes the steps in reverse.
 */
#include "support/dnssd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/private_cups.h"

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::expected<std::string, std::string> run_dnssd_script(const std::vector<std::string>& args) {
  auto out = run_project_script("dnssd", args);
  if (!out) return out;
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

// Each early return destroys the half-built object, and its destructor undoes just the steps its
// fields record. A field is therefore set as soon as its step is done.
std::expected<std::unique_ptr<Dnssd>, std::string> Dnssd::start() {
  std::unique_ptr<Dnssd> dnssd(new Dnssd);
  // An flock lock lasts while any copy of the descriptor is open, so without O_CLOEXEC a daemon
  // started later could keep the next test waiting.
  dnssd->lock_fd_ =
      ::open("/tmp/quillmar-dnssd.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (dnssd->lock_fd_ < 0 || ::flock(dnssd->lock_fd_, LOCK_EX) != 0) {
    return std::unexpected(std::string("cannot lock /tmp/quillmar-dnssd.lock"));
  }
  // Unset, libdbus, avahi's client and dbus-send all take the machine's bus.
  if (const char* address = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) dnssd->bus_before_ = address;
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  dnssd->bus_lent_ = true;
  std::string pattern = "/tmp/qdnssd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  // Recorded before the script runs, so that a failed "up" is still followed by "down".
  dnssd->dir_ = pattern;
  // With this process as the owner, a test that crashes leaves nothing running.
  auto how = run_dnssd_script({"up", dnssd->dir_, "--owner", std::to_string(::getpid())});
  if (!how) return std::unexpected(how.error());
  dnssd->how_ = *how;
  return dnssd;
}

Dnssd::~Dnssd() {
  if (!dir_.empty()) {
    (void)run_dnssd_script({"down", dir_});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  if (bus_lent_ && bus_before_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_before_->c_str(), 1);
  // Last, because another test may start as soon as the lock is free.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<int, std::string> Dnssd::add_printer(const std::string& name) {
  auto port = run_dnssd_script({"printer", dir_, name, "--owner", std::to_string(::getpid())});
  if (!port) return std::unexpected(port.error());
  return std::stoi(*port);
}

std::expected<void, std::string> Dnssd::remove_printer(int port) {
  auto out = run_dnssd_script({"stop-printer", dir_, std::to_string(port)});
  if (!out) return std::unexpected(out.error());
  return {};
}

// Sorted because directory order is unspecified. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> Dnssd::printer_documents(int port) const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ + "/printer-" + std::to_string(port), ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quillmar::test_support
