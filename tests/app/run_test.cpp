// run() and its hooks against the fake platform.
#include "app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "support/fake_shell.h"
#include "support/recording_tasks.h"
#include "support/temp_dir.h"

namespace quillmar::testing {
namespace {

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    platform_.prepare = [this](FakeApp& app) {
      app.data_dir_ = dir_.path() / "data";
      app.add_window("main");
    };
  }
  int run() { return app::run(platform_, recording_tasks(tasks_)); }

  TempDir dir_;
  Runtime runtime_;
  FakePlatform platform_{runtime_};
  TaskLog tasks_;
};

TEST_F(RunTest, RegistersThePluginsInOrderAndTheHooks) {
  EXPECT_EQ(run(), -1);  // the fake loop ended without an exit
  ASSERT_TRUE(platform_.builder);
  const auto& plugins = platform_.builder->plugins();
  ASSERT_EQ(plugins.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<shell::SingleInstancePlugin>(plugins[0]));
  EXPECT_TRUE(std::get<shell::SingleInstancePlugin>(plugins[0]).on_second_launch);
  ASSERT_TRUE(std::holds_alternative<shell::AutostartPlugin>(plugins[1]));
  EXPECT_TRUE(std::get<shell::AutostartPlugin>(plugins[1]).args.empty());
  EXPECT_TRUE(std::holds_alternative<shell::UpdaterPlugin>(plugins[2]));
  EXPECT_TRUE(platform_.builder->setup_hook());
  EXPECT_TRUE(platform_.builder->window_event_handler());

  // Built from the built-in configuration, then run once with setup first.
  ASSERT_TRUE(platform_.config);
  EXPECT_EQ(platform_.config->product_name, "Quillmar Agent");
  EXPECT_EQ(platform_.runs, 1);
  EXPECT_EQ(tasks_.started, (std::vector<std::string>{"server", "sweep", "update-check"}));
  EXPECT_EQ(platform_.app->trays.size(), 1u);
}

TEST_F(RunTest, AHandedOverLaunchEndsWithZeroBeforeAnythingStarts) {
  platform_.hand_over = true;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(platform_.runs, 0);
  EXPECT_TRUE(tasks_.started.empty());
}

TEST_F(RunTest, ABuildFailureIsFatal) {
  platform_.build_error = "unable to lock \"/run/user/0/app.quillmar.agent.lock\": Bad file";
  StderrCapture err;
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(err.text(),
            "quillmar-agent: error while building the Quillmar agent: unable to lock "
            "\"/run/user/0/app.quillmar.agent.lock\": Bad file\n");
  EXPECT_EQ(platform_.runs, 0);
}

TEST_F(RunTest, ASetupFailureStopsStartUp) {
  platform_.prepare = [](FakeApp& app) {
    app.data_dir_ = std::unexpected("unable to resolve the home directory");
  };
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(platform_.setup_error, "unable to resolve the home directory");
}

TEST_F(RunTest, ExitRequestsWithoutACodeAreRefused) {
  platform_.while_running = [](FakeApp& app) {
    app.request_exit(std::nullopt);
    app.request_exit(std::nullopt);
    app.request_exit(3);
  };
  EXPECT_EQ(run(), 3);
  const auto& exits = platform_.app->exits;
  ASSERT_EQ(exits.size(), 3u);
  EXPECT_TRUE(exits[0].prevented);
  EXPECT_TRUE(exits[1].prevented);
  EXPECT_FALSE(exits[2].prevented);
}

TEST_F(RunTest, OtherRunEventsPassUntouched) {
  for (auto kind : {shell::RunEvent::Kind::kReady, shell::RunEvent::Kind::kExit}) {
    shell::RunEvent event(kind);
    app::on_run_event(nullptr, event);
    EXPECT_FALSE(event.exit_prevented());
  }
  shell::RunEvent with_code(shell::RunEvent::Kind::kExitRequested, 0);
  app::on_run_event(nullptr, with_code);
  EXPECT_FALSE(with_code.exit_prevented());
}

TEST_F(RunTest, ClosingTheWindowHidesIt) {
  platform_.while_running = [](FakeApp& app) {
    EXPECT_TRUE(app.close_window("main"));
    app.windows.at("main")->failing = {"hide"};
    EXPECT_TRUE(app.close_window("main"));
  };
  run();
  EXPECT_EQ(platform_.app->log, (CallLog{"spawn", "spawn", "spawn", "main:hide", "main:hide"}));
  EXPECT_TRUE(platform_.app->window("main"));
}

TEST_F(RunTest, OtherWindowEventsAreIgnored) {
  CallLog log;
  FakeWindow window("main", log);
  for (auto kind : {shell::WindowEvent::Kind::kFocused, shell::WindowEvent::Kind::kUnfocused}) {
    shell::WindowEvent event(kind);
    app::on_window_event(window, event);
    EXPECT_FALSE(event.close_prevented());
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(RunTest, ASecondLaunchShowsAndFocusesWithoutRefreshing) {
  platform_.while_running = [this](FakeApp& app) {
    const auto& handler =
        std::get<shell::SingleInstancePlugin>(platform_.builder->plugins()[0]).on_second_launch;
    app.log.clear();
    handler(app.shared_from_this(), {"/opt/quillmar/bin/quillmar_agent", "--x"}, "/home/u");
    EXPECT_EQ(app.log, (CallLog{"main:show", "main:focus"}));

    // A failed show does not stop the focus.
    app.log.clear();
    app.windows.at("main")->failing = {"show", "focus"};
    handler(app.shared_from_this(), {}, "");
    EXPECT_EQ(app.log, (CallLog{"main:show", "main:focus"}));

    // No window: nothing happens.
    app.log.clear();
    app.windows.clear();
    handler(app.shared_from_this(), {}, "");
    EXPECT_TRUE(app.log.empty());
  };
  run();
}

TEST(ConfigThreadTest, BuildsTheConfigurationOnItsOwnLargeStack) {
  pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  auto config = app::make_config_on_thread(app::kConfigStackSize, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), caller);
    return std::make_unique<const shell::Config>();
  });
  ASSERT_TRUE(config);
  EXPECT_TRUE(*config);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8388608});
}

TEST(ConfigThreadTest, AFailureOnTheThreadBecomesTheFatalText) {
  auto config = app::make_config_on_thread(app::kConfigStackSize,
                                           []() -> std::unique_ptr<const shell::Config> {
                                             throw std::runtime_error("out of memory");
                                           });
  EXPECT_EQ(config.error(), "failed to create the built-in configuration: out of memory");
}

}  // namespace
}  // namespace quillmar::testing

namespace quillmar::testing {
namespace {

TEST(ConfigThreadTest, AThreadThatCannotStartIsFatal) {
  // No system maps a stack this large.
  auto config = app::make_config_on_thread(std::size_t{1} << 46,
                                           [] { return std::make_unique<const shell::Config>(); });
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("unable to create thread with 8MiB stack: ")) << config.error();
  EXPECT_TRUE(config.error().ends_with(" (os error 11)") || config.error().ends_with(" (os error 12)"))
      << config.error();
}

}  // namespace
}  // namespace quillmar::testing
