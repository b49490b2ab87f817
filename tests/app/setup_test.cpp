// The setup step against the fake shell: state, tasks, menu and tray.
#include "app/setup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "app/status_window.h"
#include "app/tray_menu.h"
#include "server/websocket.h"
#include "support/fake_shell.h"
#include "support/pairing.h"
#include "support/recording_tasks.h"
#include "support/temp_dir.h"
#include "updates/check.h"

namespace quillmar::test_support {
namespace {

// Each test gets its own fixture, so the temporary folder, shell and task log start empty. Tests
// that need several shells make them with new_shell() and call app::setup directly.
class SetupTest : public ::testing::Test {
 protected:
  // The data folder is only named here, not created. write_pairing() creates it when a test wants
  // a pairing file, which lets the first-run test check that setup leaves the folder absent.
  SetupTest() {
    app_->data_dir_ = dir_.path() / "data";
    app_->add_window();
  }
  // Runs the step on the fixture's own shell and drops the state from the result, so a test can
  // compare it with std::unexpected directly. On success it also checks that the returned state is
  // the very object the server task received, and that it carries the print service and message
  // budget of process_.
  std::expected<void, std::string> setup() {
    auto state = app::setup(app_, runtime_, recording_tasks(tasks_), config::built_in(), process_);
    if (!state) return std::unexpected(state.error());
    EXPECT_EQ(*state, tasks_.server_state);
    EXPECT_EQ((*state)->printing, process_.printing);
    EXPECT_EQ((*state)->message_budget, process_.message_budget);
    return {};
  }
  // A shell for one row of a table: its log, items and trays hold nothing from the row before. It
  // has no window until the caller adds one.
  std::shared_ptr<FakeShell> new_shell() {
    auto shell = std::make_shared<FakeShell>();
    shell->data_dir_ = dir_.path() / "data";
    return shell;
  }
  // Call this before setup, since the menu text is made from the code that setup finds in this
  // file.
  void write_pairing(const std::string& json) {
    std::filesystem::create_directories(dir_.path() / "data");
    write_file(dir_.path() / "data" / "pairing.json", json);
  }

  // Declared first and so destroyed last, after the shell and the task log that refer to paths
  // inside it.
  TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<FakeShell> app_ = std::make_shared<FakeShell>();
  TaskLog tasks_;
  // The same objects serve every setup call of a test. The struct is const, but what its pointers
  // lead to can still change, as the rollback test does through the handover.
  const app::ProcessObjects process_{
      .printing = server::make_system_print_service(),
      .message_budget =
          std::make_shared<server::MessageBudget>(server::kMessageBudget, server::kMaxMessageSize),
      .updates = {std::make_shared<updates::Installer>(), std::make_shared<updates::Handover>()},
  };
};

// A plain copy of one menu item, so that a whole menu can be compared in a single EXPECT_EQ.
struct ItemView {
  std::string id;
  std::string text;
  bool enabled;
  // Empty for an item without a check mark, which is different from false, a mark that is off.
  std::optional<bool> checked;
  friend bool operator==(const ItemView&, const ItemView&) = default;
};

// Keeps the order of the shell's items, so a comparison covers order as well as content.
// Separators are not items and show up only in entry_ids().
std::vector<ItemView> items_of(const FakeShell& app) {
  std::vector<ItemView> out;
  for (const auto& item : app.items) {
    out.push_back({item->id(), item->text(), item->enabled(), item->checked()});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ItemView's namespace. A
// mismatch then prints, for example, autostart "Start with Windows" enabled unchecked.
void PrintTo(const ItemView& v, std::ostream* os) {
  *os << v.id << " \"" << v.text << "\" " << (v.enabled ? "enabled" : "disabled")
      << (v.checked ? (*v.checked ? " checked" : " unchecked") : "");
}

TEST_F(SetupTest, BuildsTheMenuWithTheCodeFromThePairingFile) {
  write_pairing(R"({"code":"135790","paired":false})");
  ASSERT_TRUE(setup());
  // Only autostart has a mark, off here because the fake entry is not enabled. The code and the
  // update status are disabled items: they are there to be read, not clicked.
  std::vector<ItemView> expected = {
      {"pairing-code", "Pairing code: 135790", false, std::nullopt},
      {"autostart", "Start with Windows", true, false},
      {"check-updates", "Check for updates", true, std::nullopt},
      {"update-status", "Updates: not checked yet", false, std::nullopt},
      {"show", "Show status", true, std::nullopt},
      {"quit", "Quit", true, std::nullopt},
  };
  EXPECT_EQ(items_of(*app_), expected);

  ASSERT_EQ(app_->trays.size(), 1u);
  const shell::Tray& tray = app_->trays[0];
  // The tray's menu adds the separators, shown as "-": six items and two separators make eight
  // entries.
  EXPECT_EQ(entry_ids(*tray.menu),
            (std::vector<std::string>{"pairing-code", "-", "autostart", "check-updates",
                                      "update-status", "-", "show", "quit"}));
  EXPECT_TRUE(tray.on_click);
  EXPECT_FALSE(tray.also_in_window);
}

// Started again by the watcher after a rollback, the agent's tray says so from the start.
TEST_F(SetupTest, AfterARollbackTheUpdateItemNamesTheVersion) {
  ::setenv(updates::kRolledBackEnv, "0.2.3", 1);
  // Moves the version from the environment into the handover. It has to come before setup, which
  // takes the first text of the update item from there.
  process_.updates.handover->take_environment();
  // The environment belongs to the whole process, so a variable left set would reach later tests
  // too.
  EXPECT_EQ(std::getenv(updates::kRolledBackEnv), nullptr);
  ASSERT_TRUE(setup());
  EXPECT_EQ(app_->item("update-status")->text(), "Updates: rolled back v0.2.3");
}

TEST_F(SetupTest, WithoutATrayHostTheWindowCarriesTheMenuAndShowsRefreshed) {
  write_pairing(R"({"code":"135790","paired":false})");
  struct Case {
    const char* name;
    bool tray_host;
    bool in_window;
    // What setup does to the window, in order. With a tray host it must not touch the window at
    // all.
    CallLog log;
  };
  // Without a host the texts are written before the window is shown and focused, so the user does
  // not see it with stale content.
  const Case cases[] = {
      {"a host", true, false, {}},
      {"no host",
       false,
       true,
       {"main:eval:" + app::hint_script(app::kHintWithoutTray),
        "main:eval:" + app::status_script("135790", app::kStatusWaiting), "main:show",
        "main:focus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = new_shell();
    // The log records calls on a window, so without this line the empty log of the first row would
    // prove nothing.
    shell->add_window();
    shell->tray_host_ = c.tray_host;
    ASSERT_TRUE(app::setup(shell, runtime_, recording_tasks(tasks_), config::built_in(), process_));
    ASSERT_EQ(shell->trays.size(), 1u);
    EXPECT_EQ(shell->trays[0].also_in_window, c.in_window);
    EXPECT_EQ(entry_ids(*shell->trays[0].menu),
              (std::vector<std::string>{"pairing-code", "-", "autostart", "check-updates",
                                        "update-status", "-", "show", "quit"}));
    EXPECT_EQ(shell->log, c.log);
  }
}

// A server task that ends at once, for rows where only the side effect of starting it matters.
boost::asio::awaitable<void> nothing() { co_return; }

// When the server cannot listen, the tray's first line and the window say that the agent
// cannot be reached instead of showing the code, whether that is known before the menu is
// built or only after it.
TEST_F(SetupTest, AServerThatCannotListenIsSaidInsteadOfTheCode) {
  write_pairing(R"({"code":"135790","paired":false})");
  const std::string busy = "Not reachable: port 47777 is in use by another program";
  const std::string code_shown = "main:eval:" + app::status_script("135790", app::kStatusWaiting);
  // Six dashes take the place of the six digits, so the window shows no code that could not be
  // used anyway.
  const std::string busy_shown = "main:eval:" + app::status_script("------", busy);
  const std::string hint = "main:eval:" + app::hint_script(app::kHintWithoutTray);
  struct Case {
    const char* name;
    bool known_before;
    bool tray_host;
    CallLog log;  // of the window, once the failure is known
  };
  // In the last row the window is already open with the code when the failure arrives, so one more
  // script follows and no second show or focus. With a host the window stays untouched until the
  // user opens it.
  const Case cases[] = {
      {"before, a host", true, true, {}},
      {"after, a host", false, true, {}},
      {"before, no host", true, false, {hint, busy_shown, "main:show", "main:focus"}},
      {"after, no host", false, false, {hint, code_shown, "main:show", "main:focus", busy_shown}},
  };
  const std::error_code in_use(EADDRINUSE, std::generic_category());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = new_shell();
    shell->add_window();
    shell->tray_host_ = c.tray_host;
    // A copy for this row, so that replacing its server task does not affect the others.
    app::Tasks tasks = recording_tasks(tasks_);
    if (c.known_before) {
      // This is an ordinary function, not a coroutine, so its body runs as soon as setup calls it,
      // which is before the menu items are made. As a coroutine it would not run until awaited,
      // and the failure would come too late for this row.
      tasks.server = [in_use](std::shared_ptr<server::SharedState> state, Runtime&,
                              std::function<void()>) {
        state->listener.failed(in_use);
        return nothing();
      };
    }
    auto state = app::setup(shell, runtime_, tasks, config::built_in(), process_);
    ASSERT_TRUE(state);
    if (!c.known_before) {
      // The item has to show the code first; otherwise the check below would not prove that the
      // later failure rewrote it.
      EXPECT_EQ(shell->item("pairing-code")->text(), "Pairing code: 135790");
      (*state)->listener.failed(in_use);
    }
    EXPECT_EQ(shell->item("pairing-code")->text(), busy);
    EXPECT_EQ(shell->log, c.log);

    // Leaves only the calls of the click in the log. In all four rows the click must write the
    // failure text again before showing the window.
    shell->log.clear();
    shell->trays[0].on_click("show");
    EXPECT_EQ(shell->log, (CallLog{busy_shown, "main:show", "main:focus"}));
  }
}

// A missing tray host alone would open the window, as the test above shows. Headless takes
// precedence over that, although app_ does have a window.
TEST_F(SetupTest, HeadlessShowsNoWindowWhateverTheTray) {
  app_->headless_ = true;
  app_->tray_host_ = false;
  StderrCapture err;
  ASSERT_TRUE(setup());
  EXPECT_TRUE(app_->log.empty());
  EXPECT_TRUE(app_->trays.empty());
}

// Without a pairing file the code is made up in memory. Its value is unknown here, so the test
// checks its form and compares it with the pairing state.
TEST_F(SetupTest, FirstRunMintsACodeAndWritesNoFile) {
  ASSERT_TRUE(setup());
  std::string text = app_->item("pairing-code")->text();
  // The prefix is 14 characters long, so the text has 14 + 6 = 20, and substr(14) below is the
  // code alone.
  ASSERT_EQ(text.size(), std::string("Pairing code: ").size() + 6);
  EXPECT_EQ(text.substr(0, 14), "Pairing code: ");
  EXPECT_EQ(text.substr(14).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(text.substr(14), tasks_.server_state->pairing_state.code());
  // Not even the folder may appear: setup by itself does not store the new code.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
}

TEST_F(SetupTest, StartsServerSweepAndUpdateCheckInOrderWithWhatEachNeeds) {
  ASSERT_TRUE(setup());
  // The update check comes last because it is handed the update-status item, which exists only
  // once the menu items are made.
  EXPECT_EQ(tasks_.started,
            (std::vector<std::string>{"discovery", "server", "sweep", "update-check"}));

  ASSERT_TRUE(tasks_.server_state);
  EXPECT_EQ(tasks_.server_state->pairing_file.path(), dir_.path() / "data" / "pairing.json");
  EXPECT_EQ(tasks_.server_runtime, &runtime_);
  // Each task gets its part of the configuration.
  const config::AgentConfig config = config::built_in();
  EXPECT_EQ(tasks_.server_state->config.version, config.version);
  EXPECT_EQ(tasks_.server_state->config.allowed_origins, config.allowed_origins);

  ASSERT_EQ(tasks_.update_checks.size(), 1u);
  const auto& check = tasks_.update_checks[0];
  EXPECT_EQ(check.runtime, &runtime_);
  // The cast turns the fake into the interface pointer the task holds, so both sides name the same
  // object through the same base.
  EXPECT_EQ(check.app.get(), static_cast<shell::Restarter*>(app_.get()));
  EXPECT_EQ(check.data_dir, dir_.path() / "data");
  EXPECT_EQ(check.status_item.get(),
            static_cast<shell::MenuItem*>(app_->item("update-status").get()));
  EXPECT_EQ(check.options.endpoints, config.updater.endpoints);
  EXPECT_EQ(check.options.current_version, config.version);
  EXPECT_EQ(check.options.identifier, config.identifier);
  // The run at start leaves a version rolled back lately alone.
  EXPECT_FALSE(check.options.retry_rolled_back);
  // The check must work with the process's own installer and handover, the same ones that later
  // checks from the menu get.
  EXPECT_EQ(check.parts.installer, process_.updates.installer);
  EXPECT_EQ(check.parts.handover, process_.updates.handover);
  EXPECT_TRUE(tasks_.on_listening);
}

TEST_F(SetupTest, StartAtLoginCheckMarkFollowsTheEntry) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> read_error;
    bool checked;
  };
  // The unreadable row has an enabled entry on purpose: an entry that cannot be read shows as off,
  // whatever it really holds.
  for (const Case& c :
       {Case{"enabled", true, std::nullopt, true}, Case{"disabled", false, std::nullopt, false},
        Case{"unreadable", true, "permission denied", false}}) {
    SCOPED_TRACE(c.name);
    auto app = new_shell();
    app->autostart_.enabled = c.enabled;
    app->autostart_.read_error = c.read_error;
    ASSERT_TRUE(app::setup(app, runtime_, recording_tasks(tasks_), config::built_in(), process_));
    EXPECT_EQ(app->item("autostart")->checked(), c.checked);
  }
}

TEST_F(SetupTest, WithoutADataDirectoryNothingStarts) {
  app_->data_dir_ = std::unexpected("unable to resolve the home directory");
  // The data folder is asked for before anything else has an effect, so its error comes back with
  // no task, item or tray made.
  EXPECT_EQ(setup(), std::unexpected(std::string("unable to resolve the home directory")));
  EXPECT_TRUE(tasks_.started.empty());
  EXPECT_TRUE(app_->items.empty());
  EXPECT_TRUE(app_->trays.empty());
}

// Shows how far setup gets before each failure. The first three tasks start before the items, the
// update check after the menu and before the tray, and setup returns the shell's own error text.
TEST_F(SetupTest, ShellFailuresStopSetupWithTheirTextAndLeaveStartedTasks) {
  for (const char* id :
       {"pairing-code", "autostart", "check-updates", "update-status", "show", "quit"}) {
    SCOPED_TRACE(id);
    auto app = new_shell();
    app->failing_items = {id};
    // One log per row; in a shared one the starts of earlier rows would add up and break the exact
    // comparison.
    TaskLog log;
    EXPECT_EQ(app::setup(app, runtime_, recording_tasks(log), config::built_in(), process_).error(),
              std::string("cannot create ") + id);
    EXPECT_EQ(log.started, (std::vector<std::string>{"discovery", "server", "sweep"}));
    EXPECT_TRUE(app->trays.empty());
  }

  // The rows above used their own logs, so tasks_ is still empty here and must end with exactly
  // three starts.
  app_->fail_menu = true;
  EXPECT_EQ(setup(), std::unexpected(std::string("cannot build the menu")));
  EXPECT_EQ(tasks_.started, (std::vector<std::string>{"discovery", "server", "sweep"}));

  auto app = new_shell();
  app->fail_tray = true;
  TaskLog log;
  EXPECT_EQ(app::setup(app, runtime_, recording_tasks(log), config::built_in(), process_).error(),
            std::string("cannot build the tray"));
  // By the time the tray fails the update check is already running, hence four starts instead of
  // three.
  EXPECT_EQ(log.started,
            (std::vector<std::string>{"discovery", "server", "sweep", "update-check"}));
}

TEST_F(SetupTest, HeadlessSaysSoInsteadOfBuildingATray) {
  write_pairing(R"({"code":"135790","paired":false})");
  app_->headless_ = true;
  // The capture has to be in place before setup runs, since the line is written during setup.
  StderrCapture err;
  ASSERT_TRUE(setup());
  // Standard error is a file here, not a terminal: the code stays out of the line.
  EXPECT_EQ(err.text(), "quillmar-agent: no display, running without a tray\n");
  EXPECT_TRUE(app_->trays.empty());
  // Running without a tray changes only what the user sees: the same four tasks start in the same
  // order.
  EXPECT_EQ(tasks_.started,
            (std::vector<std::string>{"discovery", "server", "sweep", "update-check"}));
}

// A display was named but the desktop shell did not load: one line says so, with why,
// and not "no display".
TEST_F(SetupTest, HeadlessOnADisplaySaysWhyTheDesktopShellDidNotLoad) {
  app_->headless_ = true;
  // The reason is passed through unchanged and ends the line expected below.
  app_->desktop_failure_ = "libayatana-appindicator3.so.1: file too short";
  StderrCapture err;
  ASSERT_TRUE(setup());
  EXPECT_EQ(err.text(),
            "quillmar-agent: a display is named but the desktop shell did not load, running "
            "without a tray: libayatana-appindicator3.so.1: file too short\n");
}

// Pairing changes the state and the window's status text, but the menu keeps the code it was built
// with, even after clicks on both items.
TEST_F(SetupTest, TheCodeLineNeverChangesAfterPairings) {
  write_pairing(R"({"code":"135790","paired":false})");
  ASSERT_TRUE(setup());
  ASSERT_TRUE(try_pair(tasks_.server_state->pairing_state, "135790"));
  app_->click("show");
  app_->click("pairing-code");
  EXPECT_EQ(app_->item("pairing-code")->text(), "Pairing code: 135790");
}

}  // namespace
}  // namespace quillmar::test_support
