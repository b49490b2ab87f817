/*
 * Checks how a module is searched for, loaded and its entry point found. The folder list is tested
 * on paths alone, while loading uses the process's own C library as a good module and a file of
 * plain text as a bad one.
 */
#include "shell/modules.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

TEST(ModulesTest, AreLookedForInTheBundleThenBesideTheExecutable) {
  struct Case {
    std::filesystem::path exe;
    std::vector<std::filesystem::path> dirs;
  };
  // The first candidate is reached by going up from the executable's folder, so a build folder
  // gets a lib sibling too. The paths are only compared and need not exist.
  const Case cases[] = {
      {"/opt/Quillmar Agent/bin/quillmar_agent",
       {"/opt/Quillmar Agent/lib/quillmar-agent", "/opt/Quillmar Agent/bin"}},
      {"/home/dev/quillmar/build/quillmar_agent",
       {"/home/dev/quillmar/lib/quillmar-agent", "/home/dev/quillmar/build"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::module_dirs(c.exe), c.dirs) << c.exe;
}

// A shared object every process has: the C library, found through a function of its own
// that no sanitizer stands in for.
std::filesystem::path libc_path() {
  Dl_info info{};
  // dladdr returns 0 on failure. On success dli_fname is the path under which the loader knows the
  // object that holds the address.
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info), 0);
  return info.dli_fname;
}

TEST(ModulesTest, TheFirstFolderThatHoldsTheFileGivesTheEntry) {
  TempDir empty;
  auto libc = libc_path();
  // The empty folder comes first, so the search has to move on past a folder without the file.
  std::vector<std::filesystem::path> dirs{empty.path(), libc.parent_path()};
  auto entry = shell::load_module(dirs, libc.filename().string(), "gnu_get_libc_version");
  ASSERT_TRUE(entry) << entry.error();
  // The C library is already loaded and the loader does not map it a second time, so the entry
  // must have the address this test sees.
  EXPECT_EQ(*entry, reinterpret_cast<void*>(&::gnu_get_libc_version));
}

TEST(ModulesTest, FailuresSayWhich) {
  TempDir dir;
  // 256 bytes are more than an ELF header needs, so the loader rejects the content and not the
  // length.
  write_file(dir / "libnot_a_module.so", std::string(256, 'x'));
  auto libc = libc_path();
  struct Case {
    std::vector<std::filesystem::path> dirs;
    std::string file;
    const char* entry;
    std::string error;
  };
  // One case for each stage: no folder has the file, the file cannot be loaded, and the library
  // lacks the entry. The last two end in the dynamic loader's own wording.
  const Case cases[] = {
      {{dir / "a", dir / "b"},
       "libquillmar_webview.so",
       "quillmar_webview",
       "libquillmar_webview.so is not in \"" + (dir / "a").string() + "\" or \"" +
           (dir / "b").string() + "\""},
      {{dir.path()},
       "libnot_a_module.so",
       "entry",
       (dir / "libnot_a_module.so").string() + ": invalid ELF header"},
      {{libc.parent_path()},
       libc.filename().string(),
       "quillmar_no_such_entry",
       libc.string() + ": undefined symbol: quillmar_no_such_entry"},
  };
  for (const auto& c : cases) {
    auto entry = shell::load_module(c.dirs, c.file, c.entry);
    ASSERT_FALSE(entry) << c.file;
    EXPECT_EQ(entry.error(), c.error);
  }
}

}  // namespace
}  // namespace quillmar::test_support
