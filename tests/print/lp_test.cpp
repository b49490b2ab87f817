// The fallback's pure parts; tests/integration/print_test.cpp runs it against a private
// CUPS with the real `lp` and stand-ins for its faults.
#include "print/lp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ. run_shell passes it on, so the child runs
// with the test's own environment.
extern char** environ;

namespace quillmar::print {
namespace {

// Feeds hand-made wait statuses in Linux's layout: an exit code sits in bits 8 to 15, a killing
// signal in the low seven bits, and 0x80 marks a core dump. So SIGSEGV | 0x80 is 11 + 128 = 139,
// signal 11 with a core.
TEST(ExitStatusText, RendersEachKindOfWaitStatus) {
  struct Row {
    int status;
    const char* text;
  };
  // A low byte of 0x7f means stopped, with the signal in the next byte, and 0xffff means
  // continued. 34 and 64 are real-time signals, expected as bare numbers.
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

// Returns the raw wait status, undecoded, since that is what exit_status_text takes.
int run_shell(const char* script) {
  // posix_spawnp takes char*, not const char*, so every argument needs a writable array that lives
  // until the call.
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
  // The shell expands $$ to its own process id and kills itself, so waitpid reports a signal and
  // not an exit code.
  EXPECT_EQ(exit_status_text(run_shell("kill -KILL $$")), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(run_shell("kill -TERM $$")), "signal: 15 (SIGTERM)");
}

TEST(FallbackFileName, IsThePrefixNanosecondsAndExtension) {
  using namespace std::chrono;
  const system_clock::time_point at(
      duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(123456789)));
  EXPECT_EQ(fallback_file_name("pdf", at), "quillmar-print-1700000000123456789.pdf");
  EXPECT_EQ(fallback_file_name("png", at), "quillmar-print-1700000000123456789.png");
  // The epoch gives a plain 0, without padding; a time before it is held at 0 too, so no minus
  // sign gets into the name.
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
  // A bare signal number is already the wait status of a child killed by it. Names start at signal
  // 1, hence signal - 1: 16 takes names[15], SIGSTKFLT. From 32 on only the number is expected.
  for (int signal = 1; signal <= 64; ++signal) {
    const std::string number = std::to_string(signal);
    const std::string expected =
        signal <= 31 ? "signal: " + number + " (" + names[signal - 1] + ")" : "signal: " + number;
    EXPECT_EQ(exit_status_text(signal), expected);
  }
}

// The order is part of the contract: queue, options, then -- so that nothing after it is read as
// an option.
TEST(LpArguments, OptionsBeforeTheFile) {
  const Document pdf{.data_base64 = "", .extension = "pdf"};
  const Document raw{.data_base64 = "", .extension = {}, .raw = true};
  using Args = std::vector<std::string>;
  EXPECT_EQ(lp_arguments("labels", pdf, {}, "/tmp/f.pdf"),
            (Args{"-d", "labels", "--", "/tmp/f.pdf"}));
  EXPECT_EQ(
      lp_arguments("labels", pdf, {.copies = 2, .media = "na_index-4x6_4x6in", .name = {}},
                   "/tmp/f.pdf"),
      (Args{"-d", "labels", "-n", "2", "-o", "media=na_index-4x6_4x6in", "--", "/tmp/f.pdf"}));
  EXPECT_EQ(lp_arguments("labels", pdf,
                         {.scaling = Scaling::kNone, .orientation = Orientation::kReverseLandscape},
                         "/tmp/f.pdf"),
            (Args{"-d", "labels", "-o", "print-scaling=none", "-o", "orientation-requested=5", "--",
                  "/tmp/f.pdf"}));
  // A queue name with a leading dash stays a separate word right after -d, which takes it as its
  // value.
  EXPECT_EQ(lp_arguments("-zebra", raw, {}, "/tmp/r"),
            (Args{"-d", "-zebra", "-o", "raw", "--", "/tmp/r"}));
  EXPECT_EQ(
      lp_arguments("labels", raw, {.copies = {}, .media = {}, .name = "quillmar-once-1"}, "/tmp/r"),
      (Args{"-d", "labels", "-o", "raw", "-t", "quillmar-once-1", "--", "/tmp/r"}));
}

TEST(JobFromLpOutput, TakesTheFirstQueueDashNumberWord) {
  struct Row {
    const char* output;
    std::optional<JobRef> job;
  };
  // The last dash splits the word, so label-printer-2-7 is job 7 of label-printer-2. An empty
  // queue, a missing number, 0 and a number beyond 32 bits give no job.
  const Row rows[] = {
      {"request id is labels-12 (1 file(s))\n", JobRef{"labels", 12}},
      {"request id is label-printer-2-7 (1 file(s))\n", JobRef{"label-printer-2", 7}},
      {"Anfrage-ID ist Zebra-3 (1 Datei(en))\n", JobRef{"Zebra", 3}},  // a translation
      {"", std::nullopt},
      {"request id is labels- (1 file(s))", std::nullopt},
      {"request id is labels-0 (1 file(s))", std::nullopt},
      {"request id is -5 labels-x", std::nullopt},
      {"request id is labels-99999999999 (1 file(s))", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(job_from_lp_output(row.output), row.job) << row.output;
}

}  // namespace
}  // namespace quillmar::print
