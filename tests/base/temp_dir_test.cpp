// Where the system temporary folder is, for each kind of TMPDIR.
#include "base/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace quillmar {
namespace {

TEST(TempDir, TmpdirWhenAbsoluteElseTmp) {
  struct Row {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  // A path counts only if it starts with a slash, and then comes back as given, trailing slash
  // included.
  const Row rows[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"absolute", "/var/tmp/agent", "/var/tmp/agent"},
      {"absolute with a trailing slash", "/var/tmp/", "/var/tmp/"},
      {"relative", "tmp", "/tmp"},
      {"relative to the working folder", "./tmp", "/tmp"},
  };
  for (const Row& row : rows) {
    // Set before the call below; temp_dir() has to look at TMPDIR each time, or later rows would
    // get the first row's answer.
    test_support::ScopedEnv tmpdir("TMPDIR", row.tmpdir);
    EXPECT_EQ(temp_dir(), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace quillmar
