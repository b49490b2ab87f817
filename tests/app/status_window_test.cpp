/*
 * Checks the text that goes into the status window: how strings are escaped for a script, how the
 * script is put together, and which script a refresh evaluates. The first two are pure functions
 * compared with literal results. The refresh tests run against a fake shell whose log records each
 * script, and they build their expectations with the script function, so a template error shows in
 * its own test and not there.
 */
#include "app/status_window.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_shell.h"

namespace quillmar::test_support {
namespace {

// The strings end up inside single-quoted JavaScript literals, so the quote, the backslash and
// line ends are escaped, U+2028 and U+2029 among them. Double quotes and other UTF-8 text pass
// unchanged.
TEST(StatusWindowTest, EscapesWhatCouldEndTheLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"123456", "123456"},
      {"", ""},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},
      {"one\ntwo\r", "one\\ntwo\\r"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"waiting to pair — enter the code", "waiting to pair — enter the code"},
      {"\"double\" </script>", "\"double\" </script>"},
      {"\xE2\x80", "\xE2\x80"},  // a cut-off sequence passes as it is
  };
  for (const Case& c : cases) EXPECT_EQ(app::escape_for_script(c.in), c.out) << c.in;
}

TEST(StatusWindowTest, ScriptFollowsTheTemplate) {
  EXPECT_EQ(app::status_script("042000", app::kStatusPaired),
            "document.getElementById('pair-code').textContent='042000';"
            "document.getElementById('status').textContent='paired with your Quillmar portal';");
  // Both arguments have to be escaped, the code as well as the status.
  EXPECT_EQ(app::status_script("1'2", "a\nb"),
            "document.getElementById('pair-code').textContent='1\\'2';"
            "document.getElementById('status').textContent='a\\nb';");
}

class RefreshTest : public ::testing::Test {
 protected:
  FakeShell shell_;
};

TEST_F(RefreshTest, EvaluatesTheScriptForTheCurrentState) {
  shell_.add_window();
  pairing::PairingState unpaired("000123", false);
  pairing::PairingState paired("987654", true);
  app::refresh_status_window(shell_, unpaired);
  app::refresh_status_window(shell_, paired);
  EXPECT_EQ(shell_.log, (CallLog{"main:eval:" + app::status_script("000123", app::kStatusWaiting),
                                 "main:eval:" + app::status_script("987654", app::kStatusPaired)}));
}

TEST_F(RefreshTest, NoWindowOrARefusedScriptIsIgnored) {
  pairing::PairingState state("000123", false);
  app::refresh_status_window(shell_, state);
  EXPECT_TRUE(shell_.log.empty());

  // The refused script is still logged, so a size of one shows that it was tried once and not
  // repeated.
  shell_.add_window()->failing = {"eval"};
  app::refresh_status_window(shell_, state);
  EXPECT_EQ(shell_.log.size(), 1u);
}

// A server that could not listen: the window shows the placeholder, not the code, and
// says why no page can reach the agent.
TEST_F(RefreshTest, AServerThatCannotListenShowsNoCode) {
  shell_.add_window();
  // The state is paired on purpose: the listener's failure must win over the paired text.
  server::SharedState state{pairing::PairingState("000123", true),
                            pairing::PairingFile("pairing.json")};
  struct Case {
    int error;
    std::string text;
  };
  // A port in use has its own wording; another error falls back to the system's message with its
  // number.
  const Case cases[] = {
      {EADDRINUSE, "Not reachable: port 47777 is in use by another program"},
      {EADDRNOTAVAIL, "Not reachable: Cannot assign requested address (os error 99)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::not_reachable_text({c.error, std::generic_category()}), c.text);
  }
  state.listener.failed({EADDRINUSE, std::generic_category()});
  app::refresh_status_window(shell_, state);
  EXPECT_EQ(shell_.log, (CallLog{"main:eval:" + app::status_script("------", cases[0].text)}));
}

}  // namespace
}  // namespace quillmar::test_support
