// scripts/cups with --owner, as scripts/run and the tests start it: the private scheduler
// ends with its owner, also when a signal to the owner's whole process group (a closed
// terminal, kill -- -PGID) is what ends the owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/private_cups.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

// Whether process pid runs (a zombie does not).
bool runs(pid_t pid) {
  const std::string stat = [&] {
    try {
      return read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
      return std::string();
    }
  }();
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.substr(paren + 2, 1) != "Z";
}

template <typename Check>
bool within(std::chrono::seconds limit, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(PrivateCupsOwnerTest, ASignalToTheOwnersProcessGroupEndsTheSchedulerToo) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const std::string cups_dir = (dir.path() / "cups").string();
    // The owner: a shell in a process group of its own (as a terminal's job is) that starts
    // the scheduler for itself and then waits.
    const std::string script = std::string(QUILLMAR_SOURCE_DIR) +
                               "/scripts/cups start \"$0\" --owner $$ >/dev/null && "
                               "touch \"$0/ready\" && exec sleep 60";
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/bash", "bash", "-c", script.c_str(), cups_dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(owner, owner);
    ASSERT_TRUE(within(60s, [&] { return std::filesystem::exists(cups_dir + "/ready"); }));
    const pid_t scheduler = std::stoi(read_file(cups_dir + "/cupsd.pid"));
    ASSERT_TRUE(runs(scheduler));

    ASSERT_EQ(::kill(-owner, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(within(20s, [&] { return !runs(scheduler); }))
        << "the scheduler outlived its owner";
    (void)test_support::run_cups_script({"stop", cups_dir});
  }
}

}  // namespace
}  // namespace quillmar::test_support
