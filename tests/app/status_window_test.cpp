#include "app/status_window.h"

#include <gtest/gtest.h>

#include "config/built_in.h"
#include "support/fake_shell.h"

namespace quillmar::testing {
namespace {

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
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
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
  EXPECT_EQ(app::status_script("1'2", "a\nb"),
            "document.getElementById('pair-code').textContent='1\\'2';"
            "document.getElementById('status').textContent='a\\nb';");
}

class RefreshTest : public ::testing::Test {
 protected:
  Runtime runtime_;
  std::unique_ptr<const shell::Config> config_ = config::built_in();
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>(*config_, runtime_);
};

TEST_F(RefreshTest, EvaluatesTheScriptForTheCurrentState) {
  app_->add_window("main");
  app_->add_window("other");
  pairing::PairingState unpaired("000123", false);
  pairing::PairingState paired("987654", true);
  app::refresh_status_window(app_, unpaired);
  app::refresh_status_window(app_, paired);
  EXPECT_EQ(app_->log,
            (CallLog{"main:eval:" + app::status_script("000123", app::kStatusWaiting),
                     "main:eval:" + app::status_script("987654", app::kStatusPaired)}));
}

TEST_F(RefreshTest, NoWindowOrARefusedScriptIsIgnored) {
  pairing::PairingState state("000123", false);
  app::refresh_status_window(app_, state);
  EXPECT_TRUE(app_->log.empty());

  app_->add_window("main")->failing = {"eval"};
  app::refresh_status_window(app_, state);
  EXPECT_EQ(app_->log.size(), 1u);
}

}  // namespace
}  // namespace quillmar::testing
