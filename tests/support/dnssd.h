// DNS-SD as on a desktop, for tests and benchmarks, run by scripts/dnssd: the system bus
// and avahi-daemon (started when absent, on the loopback interface only, and stopped
// again with this object) and IPP printers that ippeveprinter advertises on loopback.
//
// Tests that use it take turns: start() waits for a machine-wide lock
// (/tmp/quillmar-dnssd.lock) that the object holds for its lifetime, since all of them share
// one bus and one avahi-daemon. Not thread-safe; one object per test. Should the process
// die, scripts/dnssd stops what it started within a second.
//
// Test programs see no system bus (system_bus.h); while this object lives, the process and
// whatever it starts (the agent, lp) use the machine's system bus again, the one
// scripts/dnssd runs.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test_support {

class Dnssd {
 public:
  static std::expected<std::unique_ptr<Dnssd>, std::string> start();
  ~Dnssd();
  Dnssd(const Dnssd&) = delete;
  Dnssd& operator=(const Dnssd&) = delete;

  // Starts an ippeveprinter whose DNS-SD service name is `name` and waits until DNS-SD lists
  // it; its port on 127.0.0.1.
  std::expected<int, std::string> add_printer(const std::string& name);
  // Stops that printer; its service leaves DNS-SD.
  std::expected<void, std::string> remove_printer(int port);
  // The document files the printer at `port` has kept, one per job.
  std::vector<std::string> printer_documents(int port) const;

  // What scripts/dnssd said: "running", or "started: ..." with what it started.
  const std::string& how() const { return how_; }
  const std::string& dir() const { return dir_; }

 private:
  Dnssd() = default;
  int lock_fd_ = -1;
  bool bus_lent_ = false;
  std::optional<std::string> bus_before_;  // DBUS_SYSTEM_BUS_ADDRESS before start()
  std::string dir_;
  std::string how_;
};

// Runs scripts/dnssd with these arguments; its standard output without the last newline, or
// a description of the failure.
std::expected<std::string, std::string> run_dnssd_script(const std::vector<std::string>& args);

}  // namespace quillmar::test_support
