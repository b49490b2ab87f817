// install.sh from a bundle that `cmake --install` made, run as a user with a private home:
// install, install again, uninstall, each with the real agent it starts and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "config/built_in.h"
#include "shell/autostart.h"
#include "support/desktop_file_validate.h"
#include "support/run_program.h"
#include "support/status_report.h"
#include "support/temp_dir.h"
#include "support/user_install.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

const std::string kId = config::built_in().identifier;
const std::string kName = config::kProductName;
const std::string kPairing = R"({"code":"246810","paired":false})";
const std::string kPaired = R"({"code":"246810","paired":true})";
const std::vector<std::string> kIconSizes = {"32x32", "48x48", "128x128", "256x256"};

std::string status_reply() { return status_report(false); }

// Every path under dir, with its type and mode: what a listing of a home shows.
std::vector<std::string> listing_of(const fs::path& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    lines.push_back(fs::relative(it->path(), dir).string() + " " +
                    std::to_string(static_cast<int>(status.type())) + " " +
                    std::to_string(static_cast<unsigned>(status.permissions())));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One bundle for every case, as a user unpacks it from a release.
    unpacked_ = new TempDir;
    const std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) +
                                "' --prefix '" + source().string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Readable by the user the script runs as.
    fs::permissions(unpacked_->path(), fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
  }
  static void TearDownTestSuite() { delete unpacked_; }
  static fs::path source() { return unpacked_->path() / "quillmar-agent"; }

  // install.sh with args, from the unpacked bundle or another copy; asserts its status.
  std::string install(const std::vector<std::string>& args = {}, int expected_status = 0,
                      const fs::path& bundle = source()) {
    std::vector<std::string> argv = {(bundle / "install.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(user_.run(argv, &output), expected_status) << output;
    return output;
  }

  // The executable through the bundle link, the folders above it canonical: the path the
  // entries name, which outlives every version folder.
  fs::path linked_executable() const {
    return fs::canonical(user_.home() / ".local/opt") / "quillmar-agent/bin/quillmar_agent";
  }

  // The bundle path is a link naming a version folder beside it, and nothing else is there.
  void expect_only_the_link_and_its_version() {
    const fs::path version = fs::read_symlink(user_.bundle());
    EXPECT_TRUE(version.string().starts_with(".quillmar-agent.ver-")) << version;
    EXPECT_EQ(entries_of(user_.home() / ".local/opt"),
              (std::vector<std::string>{version.string(), "quillmar-agent"}));
  }

  void expect_installed() {
    EXPECT_EQ(read_file(user_.bundle() / "quillmar-agent.bundle"), kId + "\n");
    EXPECT_TRUE(fs::is_regular_file(user_.bundle() / "install.sh"));
    for (const char* module :
         {"libquillmar_shell_gtk.so", "libquillmar_webview.so", "libquillmar_render.so"}) {
      EXPECT_TRUE(fs::is_regular_file(user_.bundle() / "lib/quillmar-agent" / module)) << module;
    }
    expect_only_the_link_and_its_version();
    const std::string exe = linked_executable().string();
    const std::string entry = read_file(user_.desktop_entry(kId));
    EXPECT_EQ(desktop_exec(entry), std::vector<std::string>{exe}) << entry;
    EXPECT_NE(entry.find("\nTryExec=" + exe + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + kId + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nName=" + kName + "\n"), std::string::npos) << entry;
    for (const std::string& size : kIconSizes) {
      EXPECT_EQ(read_file(user_.icon(size, kId)).substr(1, 3), "PNG") << size;
    }
    EXPECT_TRUE(read_file(scalable_icon()).starts_with("<svg ")) << scalable_icon();
    // Where software centres find a user's applications, naming the entry above.
    EXPECT_NE(read_file(metainfo())
                  .find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"),
              std::string::npos);
    if (run_program({"sh", "-c", "command -v gtk-update-icon-cache >/dev/null"}) == 0) {
      EXPECT_TRUE(
          fs::is_regular_file(user_.home() / ".local/share/icons/hicolor/icon-theme.cache"));
    }
    // Byte for byte what the agent's own start-at-login switch writes.
    EXPECT_EQ(read_file(user_.autostart_entry(kName)),
              shell::autostart_entry(kName, linked_executable(), {}));
  }

  fs::path scalable_icon() const {
    return user_.home() / ".local/share/icons/hicolor/scalable/apps" / (kId + ".svg");
  }
  fs::path metainfo() const {
    return user_.home() / ".local/share/metainfo" / (kId + ".metainfo.xml");
  }

  // Removed but for the script itself, which stays so that the same command with --purge
  // removes the data later (purged: not that either).
  void expect_removed(bool purged = true) {
    if (purged) {
      EXPECT_FALSE(fs::exists(user_.home() / ".local/opt"));
    } else {
      EXPECT_FALSE(fs::is_symlink(user_.bundle()));
      EXPECT_EQ(entries_of(user_.home() / ".local/opt"),
                std::vector<std::string>{"quillmar-agent"});
      EXPECT_EQ(entries_of(user_.bundle()),
                (std::vector<std::string>{"install.sh", "quillmar-agent.bundle", "share"}));
    }
    EXPECT_FALSE(fs::exists(user_.desktop_entry(kId)));
    EXPECT_FALSE(fs::exists(user_.autostart_entry(kName)));
    for (const std::string& size : kIconSizes) EXPECT_FALSE(fs::exists(user_.icon(size, kId)));
    EXPECT_FALSE(fs::exists(scalable_icon()));
    EXPECT_FALSE(fs::exists(metainfo()));
    EXPECT_FALSE(fs::exists(user_.home() / ".local/share/icons"));  // it held only ours
  }

  static TempDir* unpacked_;
  TempDir home_;
  UserInstall user_{home_.path()};
};

TempDir* InstallScriptTest::unpacked_ = nullptr;

TEST_F(InstallScriptTest, InstallsStartsTheAgentAndTurnsOnStartAtLogin) {
  const std::string output = install();
  EXPECT_EQ(output, "install.sh: installed in " + user_.bundle().string() +
                        " and started; it starts at login (uninstall: " + user_.bundle().string() +
                        "/install.sh --uninstall)\n");
  expect_installed();
  // The entries as installed pass the desktop's checkers too.
  EXPECT_EQ(desktop_file_complaints(user_.desktop_entry(kId)), "");
  EXPECT_EQ(desktop_file_complaints(user_.autostart_entry(kName)), "");
  std::string said;
  EXPECT_EQ(run_program({"appstreamcli", "validate", "--no-net", metainfo().string()}, &said), 0)
      << said;
  ASSERT_GT(user_.wait_for_agent(), 0);
  WsClient ws;
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), status_reply());
}

TEST_F(InstallScriptTest, InstallingAgainReplacesTheBundleAndKeepsThePairing) {
  fs::create_directories(user_.data_dir(kId));
  write_file(user_.data_dir(kId) / "pairing.json", kPairing);
  install();
  const pid_t first = user_.wait_for_agent();
  ASSERT_GT(first, 0);
  {
    WsClient ws;
    EXPECT_NE(token_of(ws.request(R"({"type":"Pair","code":"246810"})")), "");
  }
  EXPECT_EQ(read_file(user_.data_dir(kId) / "pairing.json"), kPaired);
  write_file(user_.bundle() / "left-over.txt", "from the old bundle");

  install();
  EXPECT_FALSE(fs::exists(user_.bundle() / "left-over.txt"));
  expect_installed();
  EXPECT_EQ(read_file(user_.data_dir(kId) / "pairing.json"), kPaired);
  const pid_t second = user_.wait_for_agent();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(has_ended(first)) << "the old agent still runs";
  WsClient ws;
  EXPECT_EQ(ws.request(R"({"type":"Status"})"), status_reply());
}

// An install made before the link layout is a plain folder (also once its agent updated
// itself): installing a release over it turns it into the link, and no copy is left
// beside it.
TEST_F(InstallScriptTest, APlainFolderOfAnOlderInstallBecomesTheLink) {
  fs::create_directories(user_.bundle().parent_path());
  ASSERT_EQ(run_program({"cp", "-R", source().string(), user_.bundle().string()}), 0);
  write_file(user_.bundle() / "left-over.txt", "from the old bundle");
  install();
  expect_installed();
  EXPECT_FALSE(fs::exists(user_.bundle() / "left-over.txt"));
  ASSERT_GT(user_.wait_for_agent(), 0);
}

TEST_F(InstallScriptTest, UninstallRemovesAllButTheDataUnlessPurged) {
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "--purge" : "data kept");
    fs::create_directories(user_.data_dir(kId));
    write_file(user_.data_dir(kId) / "pairing.json", kPairing);
    install();
    ASSERT_GT(user_.wait_for_agent(), 0);

    // As a user does it: with the installed copy of the script.
    std::vector<std::string> args = {"--uninstall"};
    if (purge) args.push_back("--purge");
    const std::string output = install(args, 0, user_.bundle());
    EXPECT_EQ(output, purge ? "install.sh: stopping the running agent\n"
                              "install.sh: removed the Quillmar Agent and its data\n"
                            : "install.sh: stopping the running agent\n"
                              "install.sh: removed the Quillmar Agent; its data stays in " +
                                  (user_.home() / ".local/share" / kId).string() +
                                  " (to remove it too: " + user_.bundle().string() +
                                  "/install.sh --uninstall --purge)\n");
    EXPECT_TRUE(user_.agents().empty());
    EXPECT_EQ(fs::exists(user_.data_dir(kId)), !purge);
    EXPECT_EQ(read_file(user_.data_dir(kId) / "pairing.json"), purge ? "" : kPairing);
    expect_removed(purge);
  }
}

// What a purge leaves is the home as it was before the first install, whichever way it
// comes: at once, or as README's command after a plain uninstall. The agent ran (its lock
// and socket, its data) and the install made its folders in an empty home.
// Without XDG_RUNTIME_DIR the agent keeps its lock and socket in ~/.cache/<id>-runtime.
TEST_F(InstallScriptTest, APurgeLeavesTheHomeAsItWasBeforeTheInstall) {
  struct Row {
    const char* name;
    bool uninstalled_first;
    std::vector<std::string> wrapper;
  };
  const Row rows[] = {
      {"at once", false, {}},
      {"after a plain uninstall", true, {}},
      {"without a runtime folder", false, {"env", "-u", "XDG_RUNTIME_DIR"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(user_.home() / "notes.txt", "the user's own");
    const std::vector<std::string> before = listing_of(user_.home());
    std::string output;
    ASSERT_EQ(user_.run_wrapped(row.wrapper, {(source() / "install.sh").string()}, &output), 0)
        << output;
    ASSERT_GT(user_.wait_for_agent(), 0);
    if (!row.wrapper.empty()) {
      EXPECT_TRUE(fs::exists(user_.home() / ".cache" / (kId + "-runtime") / (kId + ".lock")));
    }
    if (row.uninstalled_first) install({"--uninstall"}, 0, user_.bundle());
    // README's command, from the folder the install put the script in.
    ASSERT_EQ(user_.run_wrapped(
                  row.wrapper, {(user_.bundle() / "install.sh").string(), "--uninstall", "--purge"},
                  &output),
              0)
        << output;
    EXPECT_TRUE(output.ends_with("install.sh: removed the Quillmar Agent and its data\n"))
        << output;
    EXPECT_EQ(listing_of(user_.home()), before);
  }
}

// A folder the user had before is theirs: the purge leaves it, even empty.
TEST_F(InstallScriptTest, APurgeKeepsTheFoldersThatWereThereBefore) {
  for (const char* folder : {".local/share/applications", ".config/autostart", ".cache"}) {
    fs::create_directories(user_.home() / folder);
  }
  const std::vector<std::string> before = listing_of(user_.home());
  install();
  ASSERT_GT(user_.wait_for_agent(), 0);
  install({"--uninstall", "--purge"}, 0, user_.bundle());
  EXPECT_EQ(listing_of(user_.home()), before);
}

// A system library the bundle needs is missing (its package is not installed: here it is
// taken out in a mount namespace of the script's own): the script names it, its package
// and the command, and changes nothing.
TEST_F(InstallScriptTest, AMissingLibraryIsNamedWithItsPackageAndNothingIsInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir work;
  const std::vector<std::string> before = listing_of(user_.home());
  std::string output;
  EXPECT_EQ(user_.run_wrapped({std::string(QUILLMAR_SOURCE_DIR) + "/tests/support/without_library",
                               work.path().string(), "libayatana-appindicator3.so.1"},
                              {(source() / "install.sh").string()}, &output),
            1);
  EXPECT_EQ(output,
            "install.sh: the agent needs system libraries that are missing: "
            "libayatana-appindicator3.so.1\n"
            "install.sh: install them (Debian, Ubuntu) with: sudo apt install "
            "libayatana-appindicator3-1\n"
            "install.sh: nothing was installed; run install.sh again once they are there\n");
  EXPECT_EQ(listing_of(user_.home()), before);
  EXPECT_TRUE(user_.agents().empty());
}

TEST_F(InstallScriptTest, HelpSaysAllOfItsUsage) {
  std::string output;
  ASSERT_EQ(user_.run({(source() / "install.sh").string(), "--help"}, &output), 0);
  EXPECT_TRUE(output.starts_with("Installs the Quillmar Agent for the current user")) << output;
  for (const char* usage : {"./install.sh                        install", "--uninstall [--purge]",
                            "--help", "ldd", "--purge leaves"}) {
    EXPECT_NE(output.find(usage), std::string::npos) << usage << "\n" << output;
  }
  EXPECT_TRUE(output.ends_with("it refuses to run as root.\n")) << output;
  EXPECT_EQ(output.find('#'), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(user_.home() / ".local"));
}

TEST_F(InstallScriptTest, AFolderThatIsNoBundleIsLeftAlone) {
  fs::create_directories(user_.bundle());
  write_file(user_.bundle() / "notes.txt", "mine");
  EXPECT_EQ(install({}, 1), "install.sh: " + user_.bundle().string() +
                                " exists but is not a Quillmar Agent bundle; move it away first\n");
  EXPECT_EQ(install({"--uninstall"}, 0),
            "install.sh: " + user_.bundle().string() +
                " holds no quillmar-agent.bundle, so it was left alone\n"
                "install.sh: removed the Quillmar Agent; its data stays in " +
                (user_.home() / ".local/share" / kId).string() + "\n");
  EXPECT_EQ(read_file(user_.bundle() / "notes.txt"), "mine");
  EXPECT_TRUE(user_.agents().empty());
}

TEST_F(InstallScriptTest, BadArgumentsChangeNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--purge"}, {"--frobnicate"}}) {
    SCOPED_TRACE(args.front());
    std::string output;
    EXPECT_NE(user_.run({(source() / "install.sh").string(), args.front()}, &output), 0);
    EXPECT_TRUE(output.starts_with("install.sh: ")) << output;
    EXPECT_FALSE(fs::exists(user_.home() / ".local"));
  }
}

TEST_F(InstallScriptTest, RootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string output;
  EXPECT_EQ(
      run_program({"env", "HOME=" + home_.path().string(), (source() / "install.sh").string()},
                  &output),
      1);
  EXPECT_EQ(output, "install.sh: run it as the user who will run the agent, not as root\n");
  EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

// The kernel names the running agent by its canonical path. A HOME written otherwise (a
// trailing slash, a symbolic link) must still find it: installing again stops it, and
// uninstalling never removes the bundle of an agent that still runs.
TEST_F(InstallScriptTest, AHomeWrittenOtherwiseStillFindsTheRunningAgent) {
  TempDir links;
  fs::permissions(links.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directory_symlink(home_.path(), links.path() / "home");
  for (const fs::path& home : {home_.path() / "", links.path() / "home"}) {
    SCOPED_TRACE(home.string());
    UserInstall user(home);
    std::string output;
    ASSERT_EQ(user.run({(source() / "install.sh").string()}, &output), 0) << output;
    const pid_t first = user.wait_for_agent();
    ASSERT_GT(first, 0);

    ASSERT_EQ(user.run({(source() / "install.sh").string()}, &output), 0) << output;
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "install.sh: stopping the running agent\n");
    const pid_t second = user.wait_for_agent();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(has_ended(first)) << "the old agent still runs";
    EXPECT_EQ(user.agents(), std::vector<pid_t>{second});

    ASSERT_EQ(user.run({(user.bundle() / "install.sh").string(), "--uninstall"}, &output), 0)
        << output;
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "install.sh: stopping the running agent\n");
    EXPECT_TRUE(user.wait_for_no_agent());
    EXPECT_TRUE(has_ended(second));
    // Only the script stays, for a purge later.
    EXPECT_FALSE(fs::exists(home_.path() / ".local/opt/quillmar-agent/bin"));
    EXPECT_EQ(entries_of(home_.path() / ".local/opt"), std::vector<std::string>{"quillmar-agent"});
  }
}

}  // namespace
}  // namespace quillmar::test_support
