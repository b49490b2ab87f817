// run() against the fake platform: start-up, the main loop's ending, second launches.
#include "app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "support/fake_shell.h"
#include "support/recording_tasks.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

// Each test sets the hooks of the fake platform or while_running_ first, calls run() once and then
// reads what the fakes recorded.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    // while_running_ is looked up when the fake loop runs, not here, so a test can set it after
    // construction. Left empty, the loop has nothing to do.
    platform_.prepare = [this](FakeShell& shell) {
      shell.data_dir_ = dir_.path() / "data";
      shell.add_window();
      shell.while_running = [this](FakeShell& s) {
        if (while_running_) while_running_(s);
      };
    };
  }
  int run() { return app::run(platform_, runtime_, recording_tasks(tasks_)); }

  TempDir dir_;
  // Empty until app::run fills it, which lets a test see that no runtime was created. Declared
  // before platform_, it is destroyed after it.
  std::optional<Runtime> runtime_;
  FakePlatform platform_;
  TaskLog tasks_;
  std::function<void(FakeShell&)> while_running_;
};

TEST_F(RunTest, StartsTheShellWithTheBuiltInConfigurationThenSetsUpAndRuns) {
  EXPECT_EQ(run(), -1);  // the fake loop ended without an exit
  ASSERT_TRUE(platform_.config);
  EXPECT_EQ(platform_.config->product_name, "Quillmar Agent");
  ASSERT_TRUE(platform_.shell);
  EXPECT_EQ(platform_.shell->runs, 1);
  EXPECT_EQ(platform_.shell->closes, 1);
  EXPECT_EQ(tasks_.started,
            (std::vector<std::string>{"discovery", "server", "sweep", "update-check"}));
  EXPECT_EQ(platform_.shell->trays.size(), 1u);
  // Later launches are served on the agent's runtime, once set up.
  ASSERT_TRUE(runtime_);
  // Compares addresses: the shell must be given the very runtime held in the optional, not another
  // one.
  EXPECT_EQ(platform_.shell->launch_runtime, &*runtime_);
  EXPECT_TRUE(platform_.shell->on_second_launch);
}

TEST_F(RunTest, AHandedOverLaunchEndsWithZeroBeforeAnythingStarts) {
  // The fake platform reports that another instance took the launch, so run() has to return before
  // it has a shell, a runtime or a task.
  platform_.hand_over = true;
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(platform_.shell);
  EXPECT_FALSE(runtime_);  // not even a thread
  EXPECT_TRUE(tasks_.started.empty());
}

TEST_F(RunTest, AStartFailureIsFatal) {
  // The fake hands this text back as the start error, and run() is expected to print it unchanged
  // behind its own prefix.
  platform_.start_error = "unable to lock \"/run/user/0/app.quillmar.agent.lock\": Bad file";
  StderrCapture err;
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(err.text(),
            "quillmar-agent: error while building the Quillmar agent: unable to lock "
            "\"/run/user/0/app.quillmar.agent.lock\": Bad file\n");
  EXPECT_FALSE(platform_.shell);
}

TEST_F(RunTest, ASetupFailureStopsStartUpBeforeTheLoop) {
  // Replaces the fixture's hook, so the shell starts but has no data folder. It must still be
  // closed once, although its loop never ran.
  platform_.prepare = [](FakeShell& shell) {
    shell.data_dir_ = std::unexpected("unable to resolve the home directory");
  };
  StderrCapture err;
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(err.text(),
            "quillmar-agent: Failed to setup app: unable to resolve the home directory\n");
  EXPECT_EQ(platform_.shell->runs, 0);
  EXPECT_EQ(platform_.shell->closes, 1);
  EXPECT_FALSE(platform_.shell->on_second_launch);
}

TEST_F(RunTest, TheLoopsExitCodeIsTheStatus) {
  // Quitting asks for exit code 0, which tells this ending apart from the -1 of a loop that just
  // stops.
  while_running_ = [](FakeShell& shell) { shell.click("quit"); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(platform_.shell->exits, std::vector<int>{0});
  EXPECT_EQ(platform_.shell->closes, 1);
}

TEST_F(RunTest, ARestartThatCannotRunEndsWithOne) {
  TempDir dir;
  while_running_ = [&dir](FakeShell& shell) {
    shell::ExecPlan plan;
    plan.executable = dir / "missing" / "quillmar_agent";
    shell.restart(plan);
  };
  StderrCapture err;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err.text(), "quillmar-agent: failed to restart: unable to run " +
                            (dir / "missing" / "quillmar_agent").string() +
                            ": No such file or directory (os error 2)\n");
}

TEST_F(RunTest, ASecondLaunchRefreshesThenShowsAndFocuses) {
  std::filesystem::create_directories(dir_.path() / "data");
  // A known code and a paired state make the refresh script predictable, so it can be written out
  // below in full.
  write_file(dir_.path() / "data" / "pairing.json", R"({"code":"135790","paired":true})");
  const std::string refresh =
      "main:eval:document.getElementById('pair-code').textContent='135790';"
      "document.getElementById('status').textContent='paired with your Quillmar portal';";
  while_running_ = [&refresh](FakeShell& shell) {
    // Drops the calls logged during start-up, leaving only those of the handler.
    shell.log.clear();
    shell.on_second_launch();
    EXPECT_EQ(shell.log, (CallLog{refresh, "main:show", "main:focus"}));

    // A failed step does not stop the next.
    shell.log.clear();
    // The fake logs a call even when it fails, so an unchanged log shows that all three steps were
    // tried.
    shell.window_->failing = {"eval", "show", "focus"};
    shell.on_second_launch();
    EXPECT_EQ(shell.log, (CallLog{refresh, "main:show", "main:focus"}));

    // No window: nothing happens.
    shell.log.clear();
    shell.window_.reset();
    shell.on_second_launch();
    EXPECT_TRUE(shell.log.empty());
  };
  run();
}

TEST(ConfigThreadTest, BuildsTheConfigurationOnItsOwnLargeStack) {
  pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  auto config = app::make_config_on_thread(app::kConfigStackSize, [&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the test measures the stack it really got
    // rather than the size requested. The attribute object has to be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), caller);
    config::AgentConfig made;
    made.shell.product_name = "made";
    return made;
  });
  ASSERT_TRUE(config);
  EXPECT_EQ(config->shell.product_name, "made");
  EXPECT_TRUE(other_thread);
  // 8 MiB is 8 * 1024 * 1024 = 8388608. A larger stack passes too, since the system may round up.
  EXPECT_GE(stack, std::size_t{8388608});
}

TEST(ConfigThreadTest, AFailureOnTheThreadBecomesTheFatalText) {
  // The return type has to be spelled out: a lambda that only throws would be deduced to return
  // void.
  auto config = app::make_config_on_thread(app::kConfigStackSize, []() -> config::AgentConfig {
    throw std::runtime_error("out of memory");
  });
  EXPECT_EQ(config.error(), "failed to create the built-in configuration: out of memory");
}

TEST(ConfigThreadTest, AThreadThatCannotStartIsFatal) {
  // No system maps a stack this large.
  auto config =
      app::make_config_on_thread(std::size_t{1} << 46, [] { return config::AgentConfig{}; });
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("unable to create thread with 8MiB stack: "))
      << config.error();
  EXPECT_TRUE(config.error().ends_with(" (os error 11)") ||
              config.error().ends_with(" (os error 12)"))
      << config.error();
}

}  // namespace
}  // namespace quillmar::test_support
