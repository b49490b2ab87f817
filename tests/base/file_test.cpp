#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file over the bound is refused by its size, before a byte of it is read.
TEST(ReadAll, RefusesAFileLargerThanItsBoundByItsSize) {
  TempDir dir;
  const fs::path path = dir / "jobs.txt";
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_EQ(file::read_all(path, 4096), std::string(4096, 'x'));
  EXPECT_EQ(file::read_all(path, 4095),
            std::unexpected(std::make_error_code(std::errc::file_too_large)));
  // A sparse file as large as a disk costs nothing to refuse.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(file::read_all(path, 1 << 20),
            std::unexpected(std::make_error_code(std::errc::file_too_large)));
}

TEST(Append, AddsToTheEndOfAnExistingFileOnly) {
  TempDir dir;
  const fs::path path = dir / "jobs.txt";
  EXPECT_EQ(file::append(path, "line\n"),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(path));
  std::ofstream(path) << "head\n";
  ASSERT_FALSE(file::append(path, "one\n"));
  ASSERT_FALSE(file::append(path, "two\n"));
  EXPECT_EQ(read_file(path), "head\none\ntwo\n");
  // Never through a link.
  const fs::path link = dir / "link";
  fs::create_symlink(path, link);
  EXPECT_TRUE(file::append(link, "three\n"));
  EXPECT_EQ(read_file(path), "head\none\ntwo\n");
}

TEST(ReplaceAtomically, LeavesOnlyTheNewFileReadableByItsOwner) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(file::replace_atomically(path, "new"));
  EXPECT_EQ(read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceAtomically, AFolderThatIsNotThereIsAnErrorAndWritesNothing) {
  TempDir dir;
  EXPECT_EQ(file::replace_atomically(dir / "missing" / "state.json", "new"),
            std::error_code(ENOENT, std::generic_category()));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The calls a child that replaces path makes, as strace saw them: the child stops itself
// until strace is attached, so none is missed.
std::string traced_replace(const fs::path& path, file::Durability durability, const fs::path& log) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::raise(SIGSTOP);
    ::_exit(file::replace_atomically(path, "new", durability) ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
  const std::string pid = std::to_string(child);
  std::vector<std::string> args = {
      "/usr/bin/strace", "-qq", "-e", "trace=openat,rename,fsync", "-o", log.string(), "-p", pid};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t strace = -1;
  EXPECT_EQ(::posix_spawn(&strace, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Attached once the child names a tracer; bounded, as strace may be refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file("/proc/" + pid + "/status").find("TracerPid:\t0\n") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGCONT);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::waitpid(strace, nullptr, 0);
  return read_file(log);
}

// A rename that a power cut can still undo is not yet a replacement: with kDisk the folder
// is flushed after it. With kProcess nothing is flushed.
TEST(ReplaceAtomically, FlushesTheFolderAfterTheRenameOnlyWhenItMustLastAPowerCut) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace"));
  TempDir dir;
  const fs::path path = dir / "state.json";
  const std::string folder = dir.path().string();
  // strace pads the result: "fsync(3)      = 0".
  const std::string flushed_folder = R"(rename\([^\n]*\) = 0\nopenat\([^\n]*")" + folder +
                                     R"(", [^\n]*O_DIRECTORY[^\n]*\) = (\d+)\nfsync\(\1\) += 0)";

  const std::string disk = traced_replace(path, file::Durability::kDisk, dir / "disk.log");
  EXPECT_TRUE(std::regex_search(disk, std::regex(flushed_folder))) << disk;

  const std::string process = traced_replace(path, file::Durability::kProcess, dir / "process.log");
  EXPECT_EQ(process.find("fsync"), std::string::npos) << process;
  EXPECT_NE(process.find("rename"), std::string::npos) << process;
}

TEST(RemoveLeftoverTemporaries, RemovesOnlyFilesNamedAsItsTemporaries) {
  TempDir dir;
  const fs::path path = dir / "pairing.json";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"pairing.json.aB3dE9", true},    // as mkostemp names them
      {"pairing.json.aB3dE", false},    // one letter short
      {"pairing.json.aB3dE9x", false},  // one too many
      {"pairing.json.aB3-E9", false},   // not a letter or digit
      {"other.json.aB3dE9", false},     // another file's
      {"pairing.json", false},          // the file itself
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
  fs::create_directory(dir / "pairing.json.Folder");
  fs::create_symlink(dir / "pairing.json", dir / "pairing.json.Linked");

  EXPECT_EQ(file::remove_leftover_temporaries(path), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "pairing.json.Folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "pairing.json.Linked"));
}

}  // namespace
}  // namespace quillmar
