// The fallback's pure parts; tests/integration/print_test.cpp runs it against a private
// CUPS with the real `lp` and stand-ins for its faults.
#include "print/lp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace quillmar::print {
namespace {

TEST(ExitStatusText, RendersWaitStatusesAsRustDoes) {
  struct Row {
    int status;
    const char* text;
  };
  const Row rows[] = {
      {0 << 8, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {127 << 8, "exit status: 127"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGHUP, "signal: 1 (SIGHUP)"},
      {SIGSTKFLT, "signal: 16 (SIGSTKFLT)"},
      {SIGPWR, "signal: 30 (SIGPWR)"},
      {SIGSYS, "signal: 31 (SIGSYS)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
      {34, "signal: 34"},
      {64, "signal: 64"},
      {SIGSTOP << 8 | 0x7f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
      {0xffff, "continued (WIFCONTINUED)"},
  };
  for (const Row& row : rows) EXPECT_EQ(exit_status_text(row.status), row.text) << row.status;
}

int run_shell(const char* script) {
  char sh[] = "sh", c[] = "-c";
  std::string text = script;
  char* argv[] = {sh, c, text.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ExitStatusText, OfRealChildren) {
  EXPECT_EQ(exit_status_text(run_shell("exit 3")), "exit status: 3");
  EXPECT_EQ(exit_status_text(run_shell("kill -KILL $$")), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(run_shell("kill -TERM $$")), "signal: 15 (SIGTERM)");
}

TEST(FallbackFileName, IsThePrefixNanosecondsAndExtension) {
  using namespace std::chrono;
  const system_clock::time_point at(
      duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123456789)));
  EXPECT_EQ(fallback_file_name("pdf", at), "quillmar-print-1700000000123456789.pdf");
  EXPECT_EQ(fallback_file_name("png", at), "quillmar-print-1700000000123456789.png");
  EXPECT_EQ(fallback_file_name("pdf", system_clock::time_point{}), "quillmar-print-0.pdf");
  EXPECT_EQ(fallback_file_name("png", system_clock::time_point{} - seconds(5)),
            "quillmar-print-0.png");
}

// Every signal Linux names, by its number, as a killed child shows it; none beyond.
TEST(ExitStatusText, NamesEachStandardSignalAndNoOther) {
  const char* const names[] = {
      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
      "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
      "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
      "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  for (int signal = 1; signal <= 64; ++signal) {
    const std::string number = std::to_string(signal);
    const std::string expected =
        signal <= 31 ? "signal: " + number + " (" + names[signal - 1] + ")" : "signal: " + number;
    EXPECT_EQ(exit_status_text(signal), expected);
  }
}

}  // namespace
}  // namespace quillmar::print
