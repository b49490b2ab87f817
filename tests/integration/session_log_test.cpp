// Where the agent's lines go when its standard error leads nowhere, as when install.sh, a
// launcher, the autostart entry or a restart after an update starts it with /dev/null
// there: into the session's journal (a journald of the test's own, in a mount namespace),
// else the session's error log; a standard error that someone reads is left alone (every
// other test reads the agent's lines from a file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

const std::string kSupport = std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/";
const std::string kHeadless = "quillmar-agent: no display, running without a tray\n";

TEST(SessionLogTest, LinesWithNoReaderGoToTheSessionsJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a journal of its own";
  if (!std::filesystem::exists("/lib/systemd/systemd-journald")) GTEST_SKIP() << "no journald";
  TempDir home;
  AgentProcess agent(home.path());
  // The lines the journal holds under the program's name come to the test's file.
  agent.set_wrapper({kSupport + "in_a_journal", "quillmar_agent", "running without a tray"});
  agent.start("running without a tray");
  EXPECT_TRUE(agent.wait_for_stderr(kHeadless)) << agent.stderr_text();
}

TEST(SessionLogTest, WithoutAJournalTheyGoToTheSessionErrorLogIfThereIsOne) {
  // A tmpfs over /run hides the machine's journal, if it has one.
  std::vector<std::string> wrapper = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
  if (::geteuid() == 0) {
    wrapper = {"/usr/bin/unshare",
               "--mount",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "mount -t tmpfs tmpfs /run && exec \"$@\" 2>/dev/null",
               "sh"};
  } else if (std::filesystem::exists("/run/systemd/journal/stdout")) {
    GTEST_SKIP() << "this machine's journal would take the lines";
  }
  for (const bool log_exists : {true, false}) {
    SCOPED_TRACE(log_exists ? "with ~/.xsession-errors" : "without one");
    TempDir home;
    const auto log = home.path() / ".xsession-errors";
    if (log_exists) write_file(log, "earlier session lines\n");
    AgentProcess agent(home.path());
    agent.set_wrapper(wrapper);
    agent.start();
    if (log_exists) {
      for (int i = 0; i < 200 && read_file(log).find(kHeadless) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Appended after what the session wrote (the start-up probe's line may come too).
      const std::string text = read_file(log);
      EXPECT_TRUE(text.starts_with("earlier session lines\nquillmar-agent: ")) << text;
      EXPECT_NE(text.find(kHeadless), std::string::npos) << text;
    } else {
      // None is made: the agent keeps no log file of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(std::filesystem::exists(log));
    }
    EXPECT_EQ(agent.stderr_text(), "");
    agent.stop();
  }
}

}  // namespace
}  // namespace quillmar::test_support
