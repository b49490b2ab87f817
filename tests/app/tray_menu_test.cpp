// Every tray command, clicked through the fake shell after a real setup step.
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "app/status_window.h"
#include "server/websocket.h"
#include "support/fake_shell.h"
#include "support/pairing.h"
#include "support/recording_tasks.h"
#include "support/temp_dir.h"
#include "updates/check.h"

namespace quillmar::test_support {
namespace {

// Written out in full rather than built with status_script(), so these tests also notice a change
// in the script itself.
const std::string kWaitingScript =
    "main:eval:document.getElementById('pair-code').textContent='135790';"
    "document.getElementById('status').textContent='waiting to pair — enter the code in "
    "Quillmar settings';";
const std::string kPairedScript =
    "main:eval:document.getElementById('pair-code').textContent='135790';"
    "document.getElementById('status').textContent='paired with your Quillmar portal';";

// Each test runs the real setup step first and then clicks items, so the handlers under test are
// the ones setup connected.
class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "data");
    write_file(dir_.path() / "data" / "pairing.json", R"({"code":"135790","paired":false})");
    app_->data_dir_ = dir_.path() / "data";
    window_ = app_->add_window();
  }
  // Clears what setup itself logged and started, so that later checks see only the effects of
  // clicks. The autostart calls are kept; tests that count them clear them or include setup's
  // read.
  void set_up_menu() {
    ASSERT_TRUE(app::setup(app_, runtime_, recording_tasks(tasks_), config::built_in(), process_));
    app_->log.clear();
    tasks_.started.clear();
    tasks_.update_checks.clear();
  }
  // Valid only after set_up_menu(), because the state comes from the recorded server task.
  pairing::PairingState& pairing() const { return tasks_.server_state->pairing_state; }

  TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<FakeShell> app_ = std::make_shared<FakeShell>();
  // Held here as well, so a test can make the window's calls fail after setup.
  std::shared_ptr<FakeWindow> window_;
  TaskLog tasks_;
  const app::ProcessObjects process_{
      .printing = server::make_system_print_service(),
      .message_budget =
          std::make_shared<server::MessageBudget>(server::kMessageBudget, server::kMaxMessageSize),
      .updates = {std::make_shared<updates::Installer>(), std::make_shared<updates::Handover>()},
  };
};

TEST_F(TrayMenuTest, StartAtLoginSwitchesOffAndOnAgain) {
  app_->autostart_.enabled = true;
  set_up_menu();
  auto item = app_->item("autostart");
  ASSERT_EQ(item->checked(), true);

  app_->click("autostart");
  EXPECT_FALSE(app_->autostart_.enabled);
  EXPECT_EQ(item->checked(), false);

  app_->click("autostart");
  EXPECT_TRUE(app_->autostart_.enabled);
  EXPECT_EQ(item->checked(), true);
  // Setup reads the entry once, then each click reads it, changes it and reads it back: 1 + 3 + 3
  // = 7 calls.
  EXPECT_EQ(app_->autostart_.calls,
            (std::vector<std::string>{"is_enabled", "is_enabled", "disable", "is_enabled",
                                      "is_enabled", "enable", "is_enabled"}));
}

// The click decides from the entry as read at that moment, not from the mark, and then sets the
// mark from a second read. If that read fails too, the outcome of the change decides.
TEST_F(TrayMenuTest, StartAtLoginDecidesFromTheEntryAndShowsItAsReadBack) {
  struct Case {
    const char* name;
    bool enabled;                             // the entry before the click
    std::optional<std::string> read_error;    // reading the entry fails
    std::optional<std::string> change_error;  // enabling or disabling fails
    std::vector<std::string> calls;           // after setup's own read
    bool entry_after;
    bool mark_after;  // after the shell's flip and the handler
  };
  const Case cases[] = {
      {"off to on",
       false,
       std::nullopt,
       std::nullopt,
       {"is_enabled", "enable", "is_enabled"},
       true,
       true},
      {"on to off",
       true,
       std::nullopt,
       std::nullopt,
       {"is_enabled", "disable", "is_enabled"},
       false,
       false},
      // Unreadable before and after: the mark shows what the change should have made.
      {"unreadable counts as off",
       true,
       "EACCES",
       std::nullopt,
       {"is_enabled", "enable", "is_enabled"},
       true,
       true},
      // A failed change: the mark goes back to the entry as it is, not as the click left it.
      {"enable fails",
       false,
       std::nullopt,
       "EROFS",
       {"is_enabled", "enable", "is_enabled"},
       false,
       false},
      {"disable fails",
       true,
       std::nullopt,
       "EROFS",
       {"is_enabled", "disable", "is_enabled"},
       true,
       true},
      {"unreadable and enable fails",
       false,
       "EACCES",
       "EROFS",
       {"is_enabled", "enable", "is_enabled"},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each row, as the previous row leaves a changed entry and mark behind.
    app_ = std::make_shared<FakeShell>();
    app_->data_dir_ = dir_.path() / "data";
    app_->autostart_.enabled = c.enabled;
    set_up_menu();
    app_->autostart_.calls.clear();
    // The errors are set only after setup, so its own read succeeds and the mark starts out equal
    // to the entry.
    app_->autostart_.read_error = c.read_error;
    app_->autostart_.change_error = c.change_error;
    auto item = app_->item("autostart");
    app_->click("autostart");
    EXPECT_EQ(app_->autostart_.calls, c.calls);
    EXPECT_EQ(app_->autostart_.enabled, c.entry_after);
    // The handler sets the mark exactly once, even where the shell's flip already left it right.
    EXPECT_EQ(item->set_checked_calls(), 1);
    // In "enable fails" the mark starts off, the click flips it on, and the handler must set it
    // back to off. In "unreadable counts as off" it starts on, is flipped off, and ends on because
    // enabling succeeded.
    EXPECT_EQ(item->checked(), c.mark_after);
  }
}

TEST_F(TrayMenuTest, EachCheckForUpdatesStartsItsOwnRun) {
  set_up_menu();
  app_->click("check-updates");
  app_->click("check-updates");
  // Two clicks give two starts: a second request is neither merged with the first nor dropped. The
  // run that setup started was cleared before.
  EXPECT_EQ(tasks_.started, (std::vector<std::string>{"update-check", "update-check"}));
  EXPECT_TRUE(app_->log.empty());
  for (const auto& check : tasks_.update_checks) {
    EXPECT_EQ(check.runtime, &runtime_);
    EXPECT_EQ(check.app.get(), static_cast<shell::Restarter*>(app_.get()));
    EXPECT_EQ(check.data_dir, dir_.path() / "data");
    EXPECT_EQ(check.status_item.get(),
              static_cast<shell::MenuItem*>(app_->item("update-status").get()));
    // Asked for by the user, a version rolled back lately is tried again.
    EXPECT_TRUE(check.options.retry_rolled_back);
    // Separate runs still share one installer and one handover, the same objects the run at start
    // was given.
    EXPECT_EQ(check.parts.installer, process_.updates.installer);
    EXPECT_EQ(check.parts.handover, process_.updates.handover);
  }
  // The command itself writes no text.
  EXPECT_EQ(app_->item("update-status")->text(), "Updates: not checked yet");
}

// The order matters: the text is brought up to date before the window becomes visible.
TEST_F(TrayMenuTest, ShowRefreshesThenShowsThenFocuses) {
  set_up_menu();
  app_->click("show");
  EXPECT_EQ(app_->log, (CallLog{kWaitingScript, "main:show", "main:focus"}));

  // Paired since: the next show writes the new status; the code stays.
  ASSERT_TRUE(try_pair(pairing(), "135790"));
  app_->log.clear();
  app_->click("show");
  EXPECT_EQ(app_->log, (CallLog{kPairedScript, "main:show", "main:focus"}));
}

// The fake logs a call even when it fails, so the full list shows that no failure keeps the next
// step from being tried.
TEST_F(TrayMenuTest, ShowIgnoresWindowFailures) {
  set_up_menu();
  window_->failing = {"eval", "show", "focus"};
  app_->click("show");
  EXPECT_EQ(app_->log, (CallLog{kWaitingScript, "main:show", "main:focus"}));
}

TEST_F(TrayMenuTest, ShowWithoutAWindowDoesNothing) {
  // Removed before setup, so the menu is built for a shell that has no window at all.
  app_->window_.reset();
  set_up_menu();
  app_->click("show");
  EXPECT_TRUE(app_->log.empty());
}

TEST_F(TrayMenuTest, QuitExitsWithZero) {
  set_up_menu();
  app_->click("quit");
  // Exactly one exit with code 0; a second request would make the vector longer.
  EXPECT_EQ(app_->exits, std::vector<int>{0});
}

TEST_F(TrayMenuTest, OtherIdsDoNothing) {
  set_up_menu();
  // Setup's own read of the entry would otherwise make the empty check below fail.
  app_->autostart_.calls.clear();
  // Ids match exactly, so another case or a trailing space is a different id. The first two are
  // real items that have no command.
  for (const char* id : {"pairing-code", "update-status", "Show", "QUIT", "show ", "", "about"}) {
    SCOPED_TRACE(id);
    app_->click(id);
  }
  EXPECT_TRUE(app_->log.empty());
  EXPECT_TRUE(app_->autostart_.calls.empty());
  EXPECT_TRUE(app_->exits.empty());
  EXPECT_TRUE(tasks_.started.empty());
  EXPECT_EQ(app_->item("pairing-code")->text(), "Pairing code: 135790");
  EXPECT_EQ(app_->item("update-status")->text(), "Updates: not checked yet");
}

}  // namespace
}  // namespace quillmar::test_support
