// The pairing file: loading the stored state, or a fresh one, and saving it.
#include "pairing/pairing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "support/pairing.h"
#include "support/temp_dir.h"

namespace quillmar::pairing {
namespace {

using quillmar::test_support::read_file;
using quillmar::test_support::StderrCapture;
using quillmar::test_support::TempDir;
using quillmar::test_support::try_pair;
using quillmar::test_support::write_file;

// The stored file sits in a "data" folder that does not exist when a test begins. Tests that need
// a file on disk create the folder first; the others leave that to the code under test.
class PairingFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must stay declared below it: members are initialised in declaration
  // order.
  std::filesystem::path path_ = dir_ / "data" / "pairing.json";
};

TEST_F(PairingFileTest, MissingFileGivesFreshStateSilently) {
  // The capture starts before the load, because silence is part of what is checked.
  StderrCapture err;
  auto state = PairingFile(path_).load_or_generate();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(state.code().size(), 6u);
  EXPECT_FALSE(state.paired());
  // Loading only mints a code in memory; nothing reaches the disk until save() is called.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PairingFileTest, StoredRecordsLoad) {
  struct Case {
    const char* text;
    const char* code;
    bool paired;
  };
  // Field order, unknown fields and whitespace make no difference to what is loaded.
  const Case cases[] = {
      {R"({"paired":true,"code":"123456","extra":1})", "123456", true},
      {R"({"code":"000000","paired":false})", "000000", false},
      {" {\n\"code\" : \"654321\" ,\"paired\":true}\n", "654321", true},
  };
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    write_file(path_, c.text);
    auto state = PairingFile(path_).load_or_generate();
    EXPECT_EQ(state.code(), c.code) << c.text;
    EXPECT_EQ(state.paired(), c.paired) << c.text;
    // The record has no attempt counter, so a loaded state starts with none used.
    EXPECT_EQ(state.failed_attempts(), 0u);
  }
  // Checks that the loaded code is the one pairing compares against. It is kept as text, so six
  // zeros stay six characters; the wrong code tried first uses up one attempt without blocking the
  // right one.
  write_file(path_, R"({"code":"000000","paired":false})");
  auto state = PairingFile(path_).load_or_generate();
  EXPECT_FALSE(try_pair(state, "123456"));
  EXPECT_TRUE(try_pair(state, "000000"));
}

// Each bad file yields one log line, a new unpaired state and an untouched file.
TEST_F(PairingFileTest, CorruptFilesAreLoggedAndLeftAlone) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Reasons ending in a position come from reading the JSON: {"code":"123456"} is 17 characters
  // long, and the missing field is noticed at its closing brace, column 17. The six-digit reasons
  // carry no position, as they concern a value that was read correctly.
  const Case cases[] = {
      {R"({"code":"123456"})", "missing field `paired` at line 1 column 17"},
      {R"({"code":123456,"paired":false})",
       "invalid type: integer `123456`, expected a string at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // A code that is not six ASCII digits: an empty one would pair with an empty code.
      {R"({"code":"","paired":true})", "invalid value: string \"\", expected six ASCII digits"},
      {R"({"code":"abc","paired":false})",
       "invalid value: string \"abc\", expected six ASCII digits"},
      {R"({"code":"12345","paired":true})",
       "invalid value: string \"12345\", expected six ASCII digits"},
      {R"({"code":"1234567","paired":true})",
       "invalid value: string \"1234567\", expected six ASCII digits"},
      {R"({"code":" 12345","paired":true})",
       "invalid value: string \" 12345\", expected six ASCII digits"},
      {"{\"code\":\"\\u0661\\u0662\\u0663\\u0664\\u0665\\u0666\",\"paired\":true}",
       "invalid value: string \"\u0661\u0662\u0663\u0664\u0665\u0666\", expected six ASCII "
       "digits"},
      {"{\"code\":\"12\\n456\",\"paired\":true}",
       "invalid value: string \"12\\n456\", expected six ASCII digits"},
  };
  std::filesystem::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    write_file(path_, c.text);
    // A new capture for each case, so the comparison below sees that case's line alone.
    StderrCapture err;
    auto state = PairingFile(path_).load_or_generate();
    EXPECT_EQ(err.text(), "quillmar-agent: pairing file at \"" + path_.string() +
                              "\" is corrupt (" + c.reason + "), minting a new code\n");
    EXPECT_EQ(state.code().size(), 6u);
    // Several cases store "paired":true beside a bad code. The flag is dropped together with the
    // code, since a new code has not been paired with anyone.
    EXPECT_FALSE(state.paired());
    // The contents stay byte for byte, so the new code has not been written over them.
    EXPECT_EQ(read_file(path_), c.text);
  }
}

TEST_F(PairingFileTest, InvalidUtf8OrUnreadableGivesFreshStateSilently) {
  // create_directories makes the last component a folder too, so the path exists but cannot be
  // read as a file.
  std::filesystem::create_directories(path_);  // a folder where the file should be
  StderrCapture err1;
  EXPECT_FALSE(PairingFile(path_).load_or_generate().paired());
  EXPECT_EQ(err1.text(), "");
  // The folder is empty, so remove() succeeds and frees the name for a real file.
  std::filesystem::remove(path_);
  // The byte 0xff never occurs in valid UTF-8. This code is also not six digits, yet nothing is
  // logged, so the encoding is judged before the contents can be reported as corrupt.
  write_file(path_, "{\"code\":\"12\xff\",\"paired\":true}");
  StderrCapture err2;
  EXPECT_FALSE(PairingFile(path_).load_or_generate().paired());
  EXPECT_EQ(err2.text(), "");
}

// What a run killed inside save() leaves: pairing.json.XXXXXX as mkostemp names it. A
// start removes those, ours only, and nothing that merely looks similar.
TEST_F(PairingFileTest, StartRemovesLeftoverTemporaryFilesOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = path_.parent_path();
  fs::create_directories(dir);
  write_file(path_, R"({"code":"123456","paired":true})");
  const std::set<std::string> removed = {"pairing.json.Ab3dE9", "pairing.json.000000"};
  for (const auto& name : removed) write_file(dir / name, R"({"code":"12)");
  std::set<std::string> kept = {
      "pairing.json",        "pairing.json.Ab3dE", "pairing.json.Ab3dE9x", "pairing.json.Ab-dE9",
      "pairing.jsonAb3dE9x", "other.json.Ab3dE9",  "update-log.txt"};
  for (const auto& name : kept) {
    if (name != "pairing.json") write_file(dir / name, "x");
  }
  fs::create_directory(dir / "pairing.json.Dir123");
  write_file(dir_ / "target", "precious");
  fs::create_symlink(dir_ / "target", dir / "pairing.json.Lnk123");
  kept.insert({"pairing.json.Dir123", "pairing.json.Lnk123"});
  if (::geteuid() == 0) {
    write_file(dir / "pairing.json.Oth123", "x");
    ASSERT_EQ(::chown((dir / "pairing.json.Oth123").c_str(), 65534, 65534), 0);
    kept.insert("pairing.json.Oth123");
  }

  StderrCapture err;
  auto state = PairingFile(path_).load_or_generate();
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(state.code(), "123456");
  EXPECT_TRUE(state.paired());
  EXPECT_EQ(test_support::names_in(dir), kept);
  EXPECT_EQ(read_file(dir_ / "target"), "precious");
}

TEST_F(PairingFileTest, PersistCreatesPrivateFolderAndCompactPrivateFile) {
  PairingState state("123456", false);
  // The state starts unpaired and is paired here, so the true in the file comes from the state's
  // current value, not from its constructor.
  ASSERT_TRUE(try_pair(state, "123456"));
  PairingFile(path_).save(state);
  EXPECT_EQ(read_file(path_), R"({"code":"123456","paired":true})");
  // 31 bytes is exactly the JSON text, so there is no trailing newline.
  EXPECT_EQ(read_file(path_).size(), 31u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()), {}), 1);

  auto reloaded = PairingFile(path_).load_or_generate();
  EXPECT_EQ(reloaded.code(), "123456");
  EXPECT_TRUE(reloaded.paired());
}

TEST_F(PairingFileTest, PersistReplacesAnOldFileWhole) {
  std::filesystem::create_directories(path_.parent_path());
  // The old file has 532 bytes and the new record 31, so writing over it without truncating would
  // leave old text behind the new.
  write_file(path_, std::string(500, ' ') + R"({"code":"123456","paired":false})");
  PairingState state("123456", true);
  PairingFile(path_).save(state);
  EXPECT_EQ(read_file(path_), R"({"code":"123456","paired":true})");
}

// Something in the way of save(); the one line it logs.
struct PersistObstacle {
  // Becomes part of the test's name, so it may hold only letters and digits.
  std::string name;
  std::function<void(const std::filesystem::path& dir, const std::filesystem::path& path)> place;
  // A function rather than a string, because the temporary path is known only once the test runs.
  std::function<std::string(const std::filesystem::path& path)> line;
  bool root_writes_past_it = false;  // root ignores permission bits
};

// GoogleTest finds this by argument lookup and shows the name instead of the raw bytes of the
// struct.
void PrintTo(const PersistObstacle& c, std::ostream* os) { *os << c.name; }

class PersistObstacleTest : public PairingFileTest,
                            public ::testing::WithParamInterface<PersistObstacle> {};

TEST_P(PersistObstacleTest, IsLogged) {
  // Without permission checks save() would succeed, and the expected line would never appear.
  if (GetParam().root_writes_past_it && ::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  GetParam().place(dir_.path(), path_);
  StderrCapture err;
  PairingFile(path_).save(PairingState("123456", true));
  // save() reports the failure on stderr and returns normally; the whole text is compared, so a
  // second line would fail the test.
  EXPECT_EQ(err.text(), GetParam().line(path_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PersistObstacleTest,
    ::testing::Values(
        PersistObstacle{"FileThatCannotBeReplaced",
                        [](const auto&, const auto& path) {
                          // A folder where the file goes.
                          std::filesystem::create_directories(path / "occupied");
                        },
                        [](const auto& path) {
                          // The message names the final path, not the temporary file that was to
                          // take its place.
                          return "quillmar-agent: could not persist pairing state to \"" +
                                 path.string() + "\": Is a directory (os error 21)\n";
                        }},
        PersistObstacle{"UnwritableFolder",
                        [](const auto&, const auto& path) {
                          // The folder can be read and entered but not written, so no new file can
                          // be created in it.
                          std::filesystem::create_directories(path.parent_path());
                          std::filesystem::permissions(path.parent_path(),
                                                       std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
                        },
                        [](const auto& path) {
                          return "quillmar-agent: could not persist pairing state to \"" +
                                 path.string() + "\": Permission denied (os error 13)\n";
                        },
                        true},
        PersistObstacle{
            "FolderThatCannotBeCreated",
            [](const auto& dir, const auto&) { write_file(dir / "data", "a file in the way"); },
            [](const auto& path) {
              // Here the folder itself is the obstacle, so the message names the parent path and
              // no line about the file follows.
              return "quillmar-agent: could not create pairing dir \"" +
                     path.parent_path().string() + "\": File exists (os error 17)\n";
            }}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace quillmar::pairing
