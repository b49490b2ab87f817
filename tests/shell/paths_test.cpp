/*
 * Checks where the program keeps its files, by changing the XDG variables and HOME around each
 * call and comparing the folder that comes back. The runtime folder gets the closest look, since
 * it is created on demand and must belong to this user alone.
 */
#include "shell/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

TEST(PathsTest, DataDirFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(shell::data_dir("app.quillmar.agent"), "/data/xdg/app.quillmar.agent");
  }
  // Unset, empty and relative values all lead to the same fallback under HOME.
  for (const std::optional<std::string>& ignored :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative"}}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(shell::data_dir("app.quillmar.agent"),
              "/home/someone/.local/share/app.quillmar.agent");
  }
}

TEST(PathsTest, RuntimeDirIsXdgOrAPrivateFolderInTheCache) {
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(shell::runtime_dir("app.quillmar.test"), "/run/user/1000");
  }
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);
  // The temporary folder's name makes the id differ between runs, so the mkdir in the shared /tmp
  // below does not meet a leftover.
  const std::string id = "app.quillmar.test-" + home.path().filename().string();
  // Whoever made the old, predictable place in /tmp first no longer matters.
  const std::filesystem::path squatted = "/tmp/" + id + "-" + std::to_string(::getuid());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  // Only root may give a folder to another user, so the ownership cases run just for root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }

  const std::filesystem::path expected = home.path() / ".cache" / (id + "-runtime");
  EXPECT_EQ(shell::runtime_dir(id), expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  {
    ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "xdg-cache").string());
    EXPECT_EQ(shell::runtime_dir(id), home.path() / "xdg-cache" / (id + "-runtime"));
  }

  const std::string refused = "\"" + expected.string() + "\" is not a private folder of this user";
  // Opened up by someone: refused.
  ::chmod(expected.c_str(), 0755);
  // An existing folder is checked again at each call, and a loose mode is reported rather than
  // tightened.
  EXPECT_EQ(shell::runtime_dir(id), std::unexpected(refused));
  ::chmod(expected.c_str(), 0700);
  // Private, but another user's.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_EQ(shell::runtime_dir(id), std::unexpected(refused));
  }
  // This folder lies outside the temporary one, so it has to be removed by hand.
  std::filesystem::remove(squatted);
}

TEST(PathsTest, CurrentExecutableIsCanonical) {
  auto exe = shell::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Holds only while the test program is built under this name.
  EXPECT_EQ(exe->filename(), "unit_tests");
}

}  // namespace
}  // namespace quillmar::test_support
