#include "shell/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::testing {
namespace {

TEST(PathsTest, DataDirFollowsXdgThenHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(shell::data_dir("app.quillmar.agent"), "/data/xdg/app.quillmar.agent");
  }
  for (std::optional<std::string> ignored : {std::optional<std::string>{},
                                             std::optional<std::string>{""},
                                             std::optional<std::string>{"relative"}}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(shell::data_dir("app.quillmar.agent"),
              "/home/someone/.local/share/app.quillmar.agent");
  }
}

TEST(PathsTest, RuntimeDirIsXdgOrAPrivateFolderInTmp) {
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(shell::runtime_dir("app.quillmar.test"), "/run/user/1000");
  }
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  TempDir tmp;  // only for a unique identifier
  std::string id = "app.quillmar.test-" + tmp.path().filename().string();
  std::filesystem::path expected = "/tmp/" + id + "-" + std::to_string(::getuid());
  EXPECT_EQ(shell::runtime_dir(id), expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened up by someone: refused.
  ::chmod(expected.c_str(), 0755);
  EXPECT_EQ(shell::runtime_dir(id),
            std::unexpected("\"" + expected.string() + "\" is not a private folder of this user"));
  std::filesystem::remove(expected);
}

TEST(PathsTest, CurrentExecutableIsCanonical) {
  auto exe = shell::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "unit_tests");
}

}  // namespace
}  // namespace quillmar::testing
