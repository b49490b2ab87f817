// The XDG autostart entry in a private config folder.
#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

// Runs the autostart code against a config folder inside a temporary one, so the entry of the user
// running the tests stays untouched. Members are built in the order they are declared: dir_ has to
// stand before config_home_, which takes its path.
class AutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const {
    return dir_.path() / "autostart" / "Quillmar Agent.desktop";
  }

  TempDir dir_;
  ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
  shell::XdgAutostart autostart_{"Quillmar Agent", "/opt/quillmar agent/bin/quillmar_agent", {}};
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_EQ(autostart_.is_enabled(), false);
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(autostart_.is_enabled(), true);
  // The whole text is compared, so the order of the keys and the final newline count too. The
  // program path holds a space and must come out as one quoted argument; the empty argument list
  // adds nothing after it.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Quillmar Agent\n"
            "Comment=Quillmar Agent startup script\n"
            "Exec=\"/opt/quillmar agent/bin/quillmar_agent\"\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  ASSERT_TRUE(autostart_.enable());  // again: same entry
  ASSERT_TRUE(autostart_.disable());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(autostart_.is_enabled(), false);
  EXPECT_TRUE(autostart_.disable());  // already gone
}

TEST_F(AutostartTest, AHiddenEntryCountsAsDisabled) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // Only a true Hidden key inside the [Desktop Entry] group disables the entry. Spaces around the
  // equals sign and a carriage return at the end do not hide the value, a commented line or
  // another group does not count, and an empty file is enabled because it exists.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
      {"", true},
  };
  std::filesystem::create_directories(entry().parent_path());
  for (const Case& c : cases) {
    write_file(entry(), c.text);
    EXPECT_EQ(autostart_.is_enabled(), c.enabled) << c.text;
  }
}

TEST_F(AutostartTest, UnreadableOrUnwritableEntriesReportWhy) {
  std::filesystem::create_directories(entry());  // a folder where the file should be
  // A failed read must come back as an error and not as a plain false, which would look like a
  // disabled entry.
  EXPECT_EQ(autostart_.is_enabled(), std::unexpected("unable to read \"" + entry().string() +
                                                     "\": Is a directory (os error 21)"));
  EXPECT_EQ(autostart_.disable(), std::unexpected("unable to remove \"" + entry().string() +
                                                  "\": Is a directory (os error 21)"));

  // The autostart folder is a file: nothing can be written under it.
  std::filesystem::remove_all(entry().parent_path());
  write_file(entry().parent_path(), "x");
  EXPECT_EQ(autostart_.enable(),
            std::unexpected("unable to create \"" + entry().parent_path().string() +
                            "\": File exists (os error 17)"));
}

TEST_F(AutostartTest, FollowsTheConfigFolderOfTheEnvironment) {
  ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (dir_.path() / "home").string());
  EXPECT_EQ(autostart_.entry_path(),
            dir_.path() / "home" / ".config" / "autostart" / "Quillmar Agent.desktop");
  // A relative value is passed over as if it were unset. autostart_ was built while the fixture's
  // folder was in force, so both comparisons also show that the path is worked out at each call.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(autostart_.entry_path(),
            dir_.path() / "home" / ".config" / "autostart" / "Quillmar Agent.desktop");
}

TEST(ExecArgumentTest, QuotesAndEscapesForTheExecLine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Two layers of escaping add up: quoting puts a backslash before a quote, dollar, backtick or
  // backslash, then the desktop file's string rule doubles the backslashes. A dollar thus gets two
  // in front, and one backslash becomes four. A percent sign is doubled because a single one
  // starts a field code.
  const Case cases[] = {
      {"/usr/bin/agent", "\"/usr/bin/agent\""}, {"/a b/agent", "\"/a b/agent\""},
      {"say \"hi\"", "\"say \\\\\"hi\\\\\"\""}, {"$HOME`x`", "\"\\\\$HOME\\\\`x\\\\`\""},
      {"back\\slash", "\"back\\\\\\\\slash\""}, {"100%", "\"100%%\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::exec_argument(c.in), c.out) << c.in;
  // The position found must equal the length of the lines before it, which proves that Exec
  // follows straight after Comment and that each argument is quoted by itself.
  EXPECT_EQ(
      shell::autostart_entry("A", "/x", {"--hidden", "a b"})
          .find("Exec=\"/x\" \"--hidden\" \"a b\"\n"),
      std::string(
          "[Desktop Entry]\nType=Application\nVersion=1.0\nName=A\nComment=A startup script\n")
          .size());
}

}  // namespace
}  // namespace quillmar::test_support
