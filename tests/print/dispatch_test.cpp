// The parts of dispatch that need no scheduler; tests/integration/print_test.cpp covers the
// rest against a private CUPS.
#include "print/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace quillmar::print {
namespace {

TEST(DispatchFormat, NamesTheFormatAsReceivedAndTheAcceptedOnes) {
  EXPECT_EQ(unsupported_format_text("jpg"),
            "unsupported format 'jpg' (expected one of [\"png\", \"pdf\"])");
  EXPECT_EQ(unsupported_format_text(""),
            "unsupported format '' (expected one of [\"png\", \"pdf\"])");
}

TEST(DispatchFormat, IsCheckedExactlyAndBeforeThePayload) {
  for (const char* format : {"PDF", "Png", "jpg", " pdf", "pdf ", "", "pdfx"}) {
    auto result = dispatch(std::nullopt, format, "not base64 at all");
    ASSERT_FALSE(result.has_value()) << format;
    EXPECT_EQ(result.error(), unsupported_format_text(format));
  }
}

TEST(DispatchPayload, IsDecodedBeforeAnyPrinterIsLookedUp) {
  struct Row {
    const char* payload;
    const char* text;
  };
  const Row rows[] = {
      {"aGk", "invalid base64 payload: Invalid padding"},
      {"aG\nk=", "invalid base64 payload: Invalid symbol 10, offset 2."},
      {"A", "invalid base64 payload: Invalid input length: 1"},
      {"Zh==",
       "invalid base64 payload: Invalid last symbol 0x68 ('h') at offset 1, decoded as "
       "0b00100001."},
  };
  for (const Row& row : rows) {
    auto result = dispatch("no such printer", "pdf", row.payload);
    ASSERT_FALSE(result.has_value()) << row.payload;
    EXPECT_EQ(result.error(), row.text);
  }
}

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

}  // namespace
}  // namespace quillmar::print
