/*
 * Runs package unpacking and installing against real temporary folders and checks the outcome by
 * listing the disk. Archives come from the system tar or are built in memory, then go to
 * unpack_package or to an Installer. An install takes three calls in order: prepare unpacks beside
 * the bundle, point_bundle_at moves the link, and remove_quietly deletes the version that was
 * replaced. After the first install the bundle path is a symlink to a hidden folder next to it, so
 * the listing helpers fold that folder back into the link's name and layouts compare equal before
 * and after that conversion.
 */
#include "updates/package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "shell/paths.h"
#include "support/run_program.h"
#include "support/tarball.h"
#include "support/temp_dir.h"

namespace quillmar::updates {
namespace {

namespace fs = std::filesystem;
using quillmar::test_support::dir;
using quillmar::test_support::fifo;
using quillmar::test_support::file;
using quillmar::test_support::hardlink;
using quillmar::test_support::make_tar_gz;
using quillmar::test_support::read_file;
using quillmar::test_support::run_program;
using quillmar::test_support::symlink;
using quillmar::test_support::TarEntry;
using quillmar::test_support::TempDir;
using quillmar::test_support::write_file;

// The id an installable bundle must carry. Its marker file has to hold exactly this text and one
// line feed, or the install refuses the folder.
constexpr char kId[] = "app.quillmar.test";

// A view of the string's own memory, not a copy, so the string must outlive the span. Passing a
// temporary, as in bytes(pack_bundle(...)), works because the temporary lives until the end of the
// full expression that contains the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The folders in dir that a bundle link in dir names (".<link>.*"), each with the link's
// name.
std::map<std::string, std::string> linked_folders(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_symlink()) continue;
    // read_symlink returns the text stored in the link without resolving it, which is what the
    // name comparison below needs.
    const fs::path target = fs::read_symlink(e.path());
    const std::string name = e.path().filename().string();
    // The target must be a bare name in the same folder: "quillmar-agent" naming
    // ".quillmar-agent.ver-a1B2c3" counts, a link to an absolute path does not. symlink_status
    // does not follow links, so a target that is itself a link is not taken for a version folder.
    if (!target.has_parent_path() && target.string().starts_with("." + name + ".") &&
        fs::is_directory(fs::symlink_status(dir / target))) {
      // The folder is the key and the link's name the value, because callers meet the folder while
      // walking the disk and need the name to show for it.
      out[target.string()] = e.path().filename().string();
    }
  }
  return out;
}

// Everything under dir, as the bundle path shows it: a folder that a link beside it names
// is listed under the link's name, and the link not apart from it.
std::vector<std::string> listing(const fs::path& dir) {
  // Collected before the walk, since directory order is unspecified and a version folder may turn
  // up before the link that names it.
  const std::map<std::string, std::string> linked = linked_folders(dir);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A purely textual step that follows no link, so its first part is the name directly under
    // dir.
    const fs::path relative = e.path().lexically_relative(dir);
    const std::string top = relative.begin()->string();
    // Leaves out a top-level link whose folder is listed under the link's name anyway. A link
    // deeper down, a dangling one, or one to a folder elsewhere stays in the list as an ordinary
    // name. The recursive iterator does not enter linked folders by default, so their contents are
    // not listed twice.
    if (e.is_symlink() && relative == top && fs::is_directory(e.path())) {
      const fs::path target = fs::read_symlink(e.path());
      if (linked.contains(target.string())) continue;
    }
    const auto link = linked.find(top);
    if (link == linked.end()) {
      names.push_back(relative.string());
    } else if (relative == top) {
      names.push_back(link->second);
    } else {
      // Swaps the first part of the path for the link's name: ".quillmar-agent.ver-a1B2c3/bin"
      // becomes "quillmar-agent/bin".
      names.push_back((link->second / relative.lexically_relative(top)).string());
    }
  }
  // Sorted so that results can be compared with literal lists and with earlier listings, whatever
  // order the file system returns.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The names in dir, as the bundle path shows them: a folder a link beside it names is not
// listed.
std::vector<std::string> names_beside(const fs::path& dir) {
  const std::map<std::string, std::string> linked = linked_folders(dir);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The link itself stays in the result and only its folder is dropped. A folder that no link
    // names, such as a prepared version not yet in use, is still listed, and the restart test
    // finds the new version that way.
    if (!linked.contains(e.path().filename().string())) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An update's whole road on disk: unpacked beside the bundle, the link pointed at it once
// the new version is up, and the previous version's folder removed after that.
std::expected<void, Error> install(Installer& installer, const std::string& package,
                                   const fs::path& bundle) {
  // The returned path is the new version's folder. Up to here the bundle path still leads to the
  // old content.
  auto fresh = installer.prepare(bytes(package), bundle, kId);
  if (!fresh) return std::unexpected(fresh.error());
  // Returns the folder the link named before the move, which is the one to delete next.
  auto previous = point_bundle_at(bundle, *fresh);
  if (!previous) return std::unexpected(previous.error());
  // Must come after the link has moved: deleting the old folder first would leave the bundle path
  // dangling in between.
  remove_quietly(*previous);
  return {};
}

// Gives each test its own temporary folder and installer, plus the two starting points: a package
// of a chosen version and an old bundle that an install will accept.
class PackageTest : public ::testing::Test {
 protected:
  // A bundle folder as the release process makes it, packed by the real tar.
  std::string pack_bundle(const std::string& version,
                          const std::string& tar_dir = "quillmar-agent") {
    // The version is part of the folder and archive names, so a test can pack two versions, as
    // 0.2.3 and 0.2.4 below, without mixing their files.
    const fs::path src = tmp_ / ("src-" + version);
    fs::create_directories(src / tar_dir / "bin");
    fs::create_directories(src / tar_dir / "share");
    write_file(src / tar_dir / "bin/quillmar_agent", "#!/bin/sh\necho " + version + "\n");
    // The executable bit has to be in the archive, since the unpack test checks that it survives.
    fs::permissions(src / tar_dir / "bin/quillmar_agent", fs::perms(0755));
    write_file(src / tar_dir / "share/version.txt", version);
    // A relative link that stays inside the top-level folder, so unpacking must accept it and keep
    // its text. The folder gets no marker file; ReplacesTheBundle relies on that.
    fs::create_symlink("version.txt", src / tar_dir / "share/current");
    const fs::path out = tmp_ / ("pkg-" + version + ".tar.gz");
    // -C makes the archived names start at tar_dir instead of the temporary path. EXPECT is used
    // because ASSERT needs a function that returns void.
    EXPECT_EQ(run_program({"tar", "-czf", out.string(), "-C", src.string(), tar_dir}), 0);
    return read_file(out);
  }

  // Builds the bundle as a plain folder, not as a link, so the first install on it also has to
  // convert it. The "old" contents and old-only.txt tell it apart from a new version.
  fs::path make_old_bundle() {
    fs::path bundle = tmp_ / "install/quillmar-agent";
    fs::create_directories(bundle / "bin");
    write_file(bundle / "bin/quillmar_agent", "old");
    write_file(bundle / "old-only.txt", "old");
    // Without this exact marker the install would refuse the folder as not its own.
    write_file(bundle / kBundleMarker, std::string(kId) + "\n");
    return bundle;
  }

  std::expected<void, Error> install_package(const std::string& package, const fs::path& bundle) {
    return install(installer_, package, bundle);
  }

  // What the old bundle's folder holds, beside it included.
  const std::vector<std::string> kOldListing = {
      "quillmar-agent", "quillmar-agent/bin", "quillmar-agent/bin/quillmar_agent",
      "quillmar-agent/old-only.txt", "quillmar-agent/quillmar-agent.bundle"};

  TempDir tmp_;
  // Members are destroyed in reverse order, so the installer goes before the temporary folder it
  // worked in.
  Installer installer_;
};

TEST_F(PackageTest, UnpackDropsTheTopLevelFolder) {
  const fs::path dest = tmp_ / "dest";
  fs::create_directory(dest);
  ASSERT_TRUE(unpack_package(bytes(pack_bundle("0.2.3")), dest));
  // The archive's names begin with "quillmar-agent/"; that part is stripped, so
  // "quillmar-agent/bin" arrives as "bin".
  EXPECT_EQ(listing(dest), (std::vector<std::string>{"bin", "bin/quillmar_agent", "share",
                                                     "share/current", "share/version.txt"}));
  EXPECT_EQ(read_file(dest / "share/version.txt"), "0.2.3");
  // The link text has to arrive unchanged, as it is relative to the link's own folder and still
  // resolves after the move.
  EXPECT_EQ(fs::read_symlink(dest / "share/current"), "version.txt");
  EXPECT_EQ(fs::status(dest / "bin/quillmar_agent").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(PackageTest, UnpackAcceptsDotSlashNames) {
  const fs::path dest = tmp_ / "dest";
  fs::create_directory(dest);
  // The bare "./" entry must not be taken for the top-level folder, which is "app" here. The hard
  // link's target carries the same prefix and has to be mapped to the destination as well.
  const std::string package = make_tar_gz(
      {dir("./", 0755), dir("./app/", 0750), file("./app/bin/quillmar_agent", "x", 0755),
       hardlink("./app/bin/agent-link", "./app/bin/quillmar_agent")});
  auto r = unpack_package(bytes(package), dest);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(listing(dest),
            (std::vector<std::string>{"bin", "bin/agent-link", "bin/quillmar_agent"}));
  // A count of two shows that both names share one file, where a copy would leave the count at
  // one.
  EXPECT_EQ(fs::hard_link_count(dest / "bin/quillmar_agent"), 2u);
  // The top-level folder's mode goes to the destination.
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms(0750));
}

struct BadCase {
  std::string name;
  std::vector<TarEntry> entries;
  // The exact error text, with the destination's path replaced by "<dest>".
  std::string expected;
  // The defaults apply unless a row sets its own. The top-level folder counts as an entry, so
  // TooManyEntries has 1 + 3 = 4 against a limit of 3. TooManyBytes holds 5 + 6 = 11 bytes against
  // 10, so the sum over the files is what counts, not the size of one.
  UnpackLimits limits = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Failure messages then show the case name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadPackageTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadPackageTest, IsRefusedAndNothingLeavesTheFolder) {
  TempDir tmp;
  // Nested three deep so that an entry that climbs out with ".." would still land inside the
  // temporary folder, where the count below notices it.
  const fs::path dest = tmp / "a/b/dest";
  fs::create_directories(dest);
  auto r = unpack_package(bytes(make_tar_gz(GetParam().entries)), dest, GetParam().limits);
  ASSERT_FALSE(r);
  std::string text = r.error().text;
  // libarchive names the full path; keep the tests independent of the temporary folder.
  if (size_t at = text.find(dest.string()); at != std::string::npos) {
    text.replace(at, dest.string().size(), "<dest>");
  }
  EXPECT_EQ(text, GetParam().expected);
  // The three extra names are "a", "a/b" and "a/b/dest". With two entries unpacked before the
  // refusal, the whole tree must list five; a sixth would be a file that got out.
  EXPECT_EQ(listing(tmp.path()).size(), listing(dest).size() + 3) << "something left the folder";
  // An absolute name, or a link to /tmp, would write outside the temporary folder, where the count
  // cannot see it.
  EXPECT_FALSE(fs::exists("/tmp/quillmar-evil"));
}

// Comes first in most rows and fixes "app" as the top-level folder that later entries are measured
// against.
const TarEntry kTop = dir("app/");

// A symlink that leads out is refused at the link's own entry, so ThroughASymlink names "app/lib"
// and not the file behind it. A link that stays inside is allowed, but unpacking through it fails
// with libarchive's own message. Targets are followed, not just read as text: "../here/.." from
// app/bin looks like the top-level folder, yet "here" leads to the top itself, so the last ".."
// climbs above it. Hard link errors quote the link's target, other outside entries their own name.
INSTANTIATE_TEST_SUITE_P(
    Table, BadPackageTest,
    ::testing::Values(
        BadCase{"DotDotFirst",
                {file("../evil", "x")},
                "The package holds an entry outside its top-level folder: \"../evil\""},
        BadCase{
            "DotDotInside",
            {kTop, file("app/bin/../../../evil", "x")},
            "The package holds an entry outside its top-level folder: \"app/bin/../../../evil\""},
        BadCase{"AbsoluteName",
                {kTop, file("/tmp/quillmar-evil", "x")},
                "The package holds an entry outside its top-level folder: \"/tmp/quillmar-evil\""},
        BadCase{"SecondTopLevelFolder",
                {kTop, file("app/a", "x"), file("other/b", "x")},
                "The package holds an entry outside its top-level folder: \"other/b\""},
        BadCase{"TopLevelFile",
                {file("readme.txt", "x")},
                "The package holds an entry outside its top-level folder: \"readme.txt\""},
        BadCase{"HardLinkOut",
                {kTop, hardlink("app/passwd", "/etc/passwd")},
                "The package holds an entry outside its top-level folder: \"/etc/passwd\""},
        BadCase{"HardLinkUp",
                {kTop, hardlink("app/x", "app/../../x")},
                "The package holds an entry outside its top-level folder: \"app/../../x\""},
        BadCase{"ThroughASymlink",
                {kTop, symlink("app/lib", "/tmp"), file("app/lib/quillmar-evil", "x")},
                "The package holds a link out of its top-level folder: \"app/lib\""},
        BadCase{
            "ThroughASymlinkInside",
            {kTop, dir("app/bin/"), symlink("app/lib", "bin"), file("app/lib/quillmar-evil", "x")},
            "Cannot extract through symlink <dest>/lib/quillmar-evil"},
        BadCase{"HardLinkThroughASymlink",
                {kTop, symlink("app/etc", "/etc"), hardlink("app/h", "app/etc/hostname")},
                "The package holds a link out of its top-level folder: \"app/etc\""},
        BadCase{"HardLinkThroughASymlinkInside",
                {kTop, dir("app/bin/"), file("app/bin/f", "x"), symlink("app/etc", "bin"),
                 hardlink("app/h", "app/etc/f")},
                "Cannot extract through symlink <dest>/etc/f"},
        BadCase{"SymlinkToAnAbsolutePath",
                {kTop, dir("app/bin/"), symlink("app/bin/sh", "/bin/sh")},
                "The package holds a link out of its top-level folder: \"app/bin/sh\""},
        BadCase{"SymlinkClimbingOut",
                {kTop, dir("app/bin/"), symlink("app/bin/up", "../../x")},
                "The package holds a link out of its top-level folder: \"app/bin/up\""},
        BadCase{
            "SymlinkOutThroughAnotherLink",  // "here" is the top: here/.. lies above it
            {kTop, dir("app/bin/"), symlink("app/here", "."), symlink("app/bin/out", "../here/..")},
            "The package holds a link out of its top-level folder: \"app/bin/out\""},
        BadCase{"EmptySymlink",
                {kTop, symlink("app/nothing", "")},
                "The package holds a link out of its top-level folder: \"app/nothing\""},
        BadCase{"TooManyEntries",
                {kTop, file("app/a", "x"), file("app/b", "x"), file("app/c", "x")},
                "The package holds more than 3 entries",
                {.max_entries = 3}},
        BadCase{"TooManyBytes",
                {kTop, file("app/a", "12345"), file("app/b", "123456")},
                "The package unpacks to more than 10 bytes",
                {.max_bytes = 10}},
        BadCase{"Fifo",
                {kTop, fifo("app/pipe")},
                "The package holds an entry of an unsupported type: \"app/pipe\""},
        BadCase{"Empty", {}, "The package is empty"}),
    [](const auto& row) { return row.param.name; });

// Modes a package may not give: unpacked, but without setuid, setgid and world-writable.
struct ModeCase {
  std::string name;
  std::vector<TarEntry> entries;
  std::string path;  // "" for the top-level folder
  // The complete mode after masking, special bits included, so a leftover setuid bit fails the
  // comparison.
  fs::perms expected;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PackageModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PackageModeTest, IsMasked) {
  TempDir tmp;
  const fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  auto r = unpack_package(bytes(make_tar_gz(GetParam().entries)), dest);
  ASSERT_TRUE(r) << r.error().text;
  struct stat st {};
  // With an empty path, dest / "" still resolves to the destination folder, which is how the
  // top-level row is checked. lstat reports on the entry itself and follows no final link.
  ASSERT_EQ(::lstat((dest / GetParam().path).c_str(), &st), 0);
  // 07777 drops the file type but keeps setuid, setgid and sticky next to the nine permission
  // bits.
  EXPECT_EQ(fs::perms(st.st_mode & 07777), GetParam().expected);
}

// Only the forbidden bits go: 06777 becomes 0775 and 0666 becomes 0664. Group write is kept, so
// the result must not depend on the process umask, which at 022 would turn 0775 into 0755.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageModeTest,
    ::testing::Values(
        ModeCase{"SetuidProgram",
                 {kTop, file("app/bin/quillmar_agent", "x", 04755)},
                 "bin/quillmar_agent",
                 fs::perms(0755)},
        ModeCase{"SetgidProgram", {kTop, file("app/p", "x", 02711)}, "p", fs::perms(0711)},
        ModeCase{"SetgidFolder", {kTop, dir("app/lib/", 02775)}, "lib", fs::perms(0775)},
        ModeCase{"WorldWritableFile", {kTop, file("app/f", "x", 0666)}, "f", fs::perms(0664)},
        ModeCase{"WorldWritableTop", {dir("app/", 0777), file("app/f", "x")}, "", fs::perms(0775)},
        ModeCase{"AllAtOnce", {kTop, file("app/f", "x", 06777)}, "f", fs::perms(0775)}),
    [](const auto& row) { return row.param.name; });

TEST_F(PackageTest, NotATarGzIsRefused) {
  const fs::path dest = tmp_ / "dest";
  fs::create_directory(dest);
  // The text reaches the caller unchanged from libarchive, which fails before it finds a first
  // entry.
  auto r = unpack_package(bytes("this is not a package"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Unrecognized archive format");
}

// Both ways of putting the new bundle in place: the exchange in one step, and the two
// renames where the file system refuses that.
class PackageInstallTest : public PackageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PackageInstallTest, ReplacesTheBundle) {
  const fs::path bundle = make_old_bundle();
  // The parameter chooses the way: true uses the exchange, false the two renames.
  Installer installer({}, GetParam());
  auto r = install(installer, pack_bundle("0.2.3"), bundle);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(bundle / "share/version.txt"), "0.2.3");
  EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
  // Neither the unpacked copy nor the old bundle is left beside it.
  EXPECT_EQ(names_beside(bundle.parent_path()), std::vector<std::string>{"quillmar-agent"});
  // The bundle began as a plain folder, so this shows that the install converted it into a link.
  EXPECT_TRUE(fs::is_symlink(bundle));
  // status follows the link, so the mode checked is that of the version folder behind it.
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  // The package had no marker: the new bundle gets this build's, so the next update
  // finds it ours.
  EXPECT_EQ(read_file(bundle / kBundleMarker), std::string(kId) + "\n");

  // The next install only points the link elsewhere; the version it replaced goes.
  const fs::path first = fs::read_symlink(bundle);
  // The link stores a bare name rather than a full path, so it is resolved within the bundle's own
  // parent folder.
  EXPECT_TRUE(first.string().starts_with(".quillmar-agent.ver-")) << first;
  r = install(installer, pack_bundle("0.2.4"), bundle);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(bundle / "share/version.txt"), "0.2.4");
  // Each install unpacks into a folder with a fresh name, so the link text has to change even
  // though the bundle path does not.
  EXPECT_NE(fs::read_symlink(bundle), first);
  EXPECT_EQ(names_beside(bundle.parent_path()), std::vector<std::string>{"quillmar-agent"});
}

// Bool() supplies false and true, and the lambda turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(Swap, PackageInstallTest, ::testing::Bool(), [](const auto& row) {
  return row.param ? std::string("Exchange") : std::string("TwoRenames");
});

TEST_F(PackageTest, MarkerOfThePackageIsKept) {
  const fs::path bundle = make_old_bundle();
  // The package brings a marker with another id. The install fills in its own id only when the
  // marker is absent, so this one must come through unchanged.
  auto r = install_package(make_tar_gz({kTop, file("app/bin/quillmar_agent", "new", 0755),
                                        file("app/quillmar-agent.bundle", "app.other\n")}),
                           bundle);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(bundle / kBundleMarker), "app.other\n");
}

// Folders that are not this build's bundle: the install refuses them and touches nothing.
struct NotOurs {
  std::string name;
  // Alters one thing in a bundle that would otherwise be accepted, so a refusal can only come from
  // that change.
  std::function<void(const fs::path& bundle)> spoil;
};

void PrintTo(const NotOurs& c, std::ostream* os) { *os << c.name; }

class NotOurBundleTest : public PackageTest, public ::testing::WithParamInterface<NotOurs> {};

TEST_P(NotOurBundleTest, IsLeftUntouched) {
  const fs::path bundle = make_old_bundle();
  GetParam().spoil(bundle);
  // Taken after the spoiling, because the refused install must leave the spoiled state as it is
  // and not repair it.
  const std::vector<std::string> before = listing(bundle.parent_path());
  // "-" means there is no regular marker file to compare: it was removed, is a folder, or is a
  // dangling link. The listing has only names, so the marker's content needs this separate check.
  const std::string marker = fs::is_regular_file(bundle / kBundleMarker)
                                 ? read_file(bundle / kBundleMarker)
                                 : std::string("-");
  auto r = install_package(pack_bundle("0.2.3"), bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to move the new app into place");
  EXPECT_EQ(listing(bundle.parent_path()), before);
  EXPECT_EQ(read_file(bundle / "bin/quillmar_agent"), "old");
  if (marker != "-") {
    EXPECT_EQ(read_file(bundle / kBundleMarker), marker);
  }
}

// The marker is compared as a whole: the right id without its line feed, or followed by another
// line, is refused just like a different id.
INSTANTIATE_TEST_SUITE_P(
    Table, NotOurBundleTest,
    ::testing::Values(NotOurs{"NoMarker", [](const fs::path& b) { fs::remove(b / kBundleMarker); }},
                      NotOurs{
                          "MarkerOfAnotherBuild",
                          [](const fs::path& b) { write_file(b / kBundleMarker, "app.other\n"); }},
                      NotOurs{"MarkerWithoutItsLineFeed",
                              [](const fs::path& b) { write_file(b / kBundleMarker, kId); }},
                      NotOurs{"MarkerWithMore",
                              [](const fs::path& b) {
                                // The first line alone would match; the extra line is what must
                                // cause the refusal.
                                write_file(b / kBundleMarker, std::string(kId) + "\nmore\n");
                              }},
                      NotOurs{"MarkerIsAFolder",
                              [](const fs::path& b) {
                                // The marker file must go first, since a folder cannot be created
                                // under a name that a file already has.
                                fs::remove(b / kBundleMarker);
                                fs::create_directory(b / kBundleMarker);
                              }},
                      NotOurs{"MarkerIsALinkToAMarkerElsewhere",
                              [](const fs::path& b) {
                                // create_symlink fails on an existing name, so the regular marker
                                // is removed before the link is made.
                                fs::remove(b / kBundleMarker);
                                fs::create_symlink("/nonexistent/quillmar-agent.bundle",
                                                   b / kBundleMarker);
                              }}),
    [](const auto& row) { return row.param.name; });

TEST_F(PackageTest, InstallWithoutTheExecutableKeepsTheOldBundle) {
  const fs::path bundle = make_old_bundle();
  // A well-formed archive that unpacks without error, so the refusal comes from the check for the
  // executable.
  const std::string package = make_tar_gz({kTop, file("app/readme", "x")});
  auto r = install_package(package, bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The package holds no bin/quillmar_agent");
  EXPECT_EQ(read_file(bundle / "old-only.txt"), "old");
  // Comparing the parent's whole listing also shows that the unpacked folder was removed again.
  EXPECT_EQ(listing(bundle.parent_path()), kOldListing);
}

TEST_F(PackageTest, InstallOfAnEscapingPackageKeepsTheOldBundle) {
  const fs::path bundle = make_old_bundle();
  // The bad entry comes last, after a valid executable, so the refusal may find files already
  // unpacked, and those have to be removed too.
  const std::string package =
      make_tar_gz({kTop, file("app/bin/quillmar_agent", "new"), file("../evil", "x")});
  auto r = install_package(package, bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The package holds an entry outside its top-level folder: \"../evil\"");
  EXPECT_EQ(read_file(bundle / "bin/quillmar_agent"), "old");
  EXPECT_EQ(listing(bundle.parent_path()), kOldListing);
}

TEST_F(PackageTest, MissingBundleFailsToMoveIntoPlace) {
  // The parent exists but the bundle does not. An install replaces an existing bundle and does not
  // create a first one, and it must leave the parent empty.
  fs::create_directories(tmp_ / "install");
  auto r = install_package(pack_bundle("0.2.3"), tmp_ / "install/quillmar-agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to move the new app into place");
  EXPECT_TRUE(listing(tmp_ / "install").empty());
}

TEST_F(PackageTest, MissingParentFailsToMoveIntoPlace) {
  // Here even the parent folder is absent; the caller gets the same message as for an absent
  // bundle.
  auto r = install_package(pack_bundle("0.2.3"), tmp_ / "nowhere/quillmar-agent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to move the new app into place");
}

TEST_F(PackageTest, NoInstallAfterTheRestartWasAskedFor) {
  const fs::path bundle = make_old_bundle();
  Installer installer;
  int restarts = 0;
  // No install is running, so the callback has already run when the call returns, and the count
  // can be checked at once.
  installer.restart_after_installs([&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(installer.restarting());
  // Once a restart was asked for, prepare refuses further work. The bundle itself is valid, so the
  // restart is the only reason for the failure.
  auto r = installer.prepare(bytes(pack_bundle("0.2.3")), bundle, kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Failed to move the new app into place");
  EXPECT_EQ(read_file(bundle / "old-only.txt"), "old");
  EXPECT_EQ(listing(bundle.parent_path()), kOldListing);
}

// The restart asked for during an install comes after it: the bundle is whole then, and
// nothing of the install is left beside it.
TEST_F(PackageTest, RestartWaitsForTheInstallInProgress) {
  const fs::path bundle = make_old_bundle();
  std::vector<TarEntry> entries = {kTop, file("app/bin/quillmar_agent", "new", 0755)};
  // Many small files make the unpacking last long enough for the restart request to arrive in the
  // middle of it.
  for (int i = 0; i < 2000; ++i) entries.push_back(file("app/f" + std::to_string(i), "x"));
  const std::string package = make_tar_gz(entries);
  Installer installer;
  // Calls prepare alone, so the link never moves to the new version. The lambda uses locals by
  // reference, so the thread has to be joined before they go out of scope.
  std::thread preparing([&] { EXPECT_TRUE(installer.prepare(bytes(package), bundle, kId)); });
  // Until the install has made its folder beside the bundle (or is already done).
  for (int i = 0; i < 2000 && listing(bundle.parent_path()) == kOldListing; ++i) {
    // The wait is bounded at 2000 short sleeps, so a prepare that never makes its folder cannot
    // hang the test here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> at_restart;
  // Asked for while the other thread may still be unpacking; the callback must not run before that
  // is finished.
  installer.restart_after_installs([&] {
    // The bundle is still the old version; beside it, the new one is complete.
    at_restart.push_back(read_file(bundle / "bin/quillmar_agent"));
    for (const std::string& name : names_beside(bundle.parent_path())) {
      if (name != "quillmar-agent") {
        at_restart.push_back(read_file(bundle.parent_path() / name / "bin/quillmar_agent"));
        // f1999 is the archive's last entry, so finding it shows that the unpacking ran to its
        // end.
        at_restart.push_back(read_file(bundle.parent_path() / name / "f1999"));
      }
    }
  });
  // at_restart is read only after the join, which makes the check valid whichever thread ran the
  // callback.
  preparing.join();
  // One value from the bundle and two from a single folder beside it. Another leftover folder
  // would add more values, and an early callback would miss some.
  EXPECT_EQ(at_restart, (std::vector<std::string>{"old", "new", "x"}));
}

}  // namespace
}  // namespace quillmar::updates

namespace quillmar::updates {
namespace {

// Folders killed installs left beside the bundle go with the next install; anything that
// is not exactly such a folder of ours, or that a process holds locked, stays.
TEST_F(PackageTest, InstallRemovesWhatInterruptedInstallsLeftBeside) {
  const fs::path bundle = make_old_bundle();
  const fs::path beside = bundle.parent_path();
  // The folder names that the cleanup must recognise: a known kind followed by exactly six letters
  // or digits.
  for (const char* stale : {".quillmar-agent.new-a1B2c3", ".quillmar-agent.old-XyZ789",
                            ".quillmar-agent.new.q1w2e3", ".quillmar-agent.ver-r4T5y6"}) {
    fs::create_directories(beside / stale / "bin");
    write_file(beside / stale / "bin/quillmar_agent", "half");
  }
  // Links an install made and was killed before renaming into place; the link that names
  // itself is the first step of a conversion.
  fs::create_directories(tmp_ / "elsewhere");
  write_file(tmp_ / "elsewhere/keep", "k");
  fs::create_directory_symlink(".quillmar-agent.ver-r4T5y6", beside / ".quillmar-agent.lnk-u7I8o9");
  // Points at a folder outside the install. Cleanup has to delete the link and not what it leads
  // to, which the check of "keep" at the end confirms.
  fs::create_directory_symlink(tmp_ / "elsewhere", beside / ".quillmar-agent.lnk-p0A1s2");
  fs::create_symlink(".quillmar-agent.ver-d3F4g5", beside / ".quillmar-agent.ver-d3F4g5");
  // Near misses: suffixes of three and seven characters, an unknown kind, no leading dot, another
  // bundle's name. The rest have a fitting name but are locked, a plain file or a link.
  const std::vector<std::string> kept = {
      ".quillmar-agent.new-abc",    ".quillmar-agent.new-abc1234", ".quillmar-agent.tmp-abc123",
      "quillmar-agent.new-abc123",  ".other.new-abc123",           ".quillmar-agent.old-held00",
      ".quillmar-agent.old-file00", ".quillmar-agent.new-link00",  ".quillmar-agent.ver-held00"};
  for (const std::string& name : kept) {
    // The end of the name decides what gets created: a file, a link to "elsewhere", or otherwise a
    // folder.
    if (name.ends_with("file00")) {
      write_file(beside / name, "a file");
    } else if (name.ends_with("link00")) {
      fs::create_directory_symlink(tmp_ / "elsewhere", beside / name);
    } else {
      fs::create_directories(beside / name);
    }
  }
  // The lock has to last through the install below, so the descriptor is kept in a local until the
  // test ends. Without the lock this folder would count as a leftover and be removed.
  const UniqueFd held = lock_folder(beside / ".quillmar-agent.old-held00");
  ASSERT_TRUE(held);
  const UniqueFd held_version = lock_folder(beside / ".quillmar-agent.ver-held00");
  ASSERT_TRUE(held_version);

  ASSERT_TRUE(install_package(pack_bundle("0.2.3"), bundle));
  std::vector<std::string> left;
  left = names_beside(beside);
  std::vector<std::string> expected = kept;
  // The bundle's link is listed too, while the version folder it names is not.
  expected.emplace_back("quillmar-agent");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(tmp_ / "elsewhere/keep"), "k");
}

// The new version is unpacked beside the bundle, which stays as it is until the new one is
// up and points the link at itself; a rollback only removes the new folder.
TEST_F(PackageTest, PreparedVersionLeavesTheBundleUntilItIsUp) {
  // Packed once and used in both passes; prepare only reads it.
  const std::string package = pack_bundle("0.2.3");
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    // The first pass leaves the bundle as a link, so the second starts over from a plain folder
    // and also tests the conversion.
    fs::remove_all(tmp_ / "install");
    const fs::path bundle = make_old_bundle();
    Installer installer({}, exchange);
    auto fresh = installer.prepare(bytes(package), bundle, kId);
    ASSERT_TRUE(fresh) << fresh.error().text;
    // The new folder must sit next to the bundle, because the link names it by a bare file name.
    EXPECT_EQ(fresh->parent_path(), bundle.parent_path());
    EXPECT_EQ(read_file(*fresh / "share/version.txt"), "0.2.3");
    EXPECT_EQ(read_file(bundle / "old-only.txt"), "old");
    // prepare has already turned the plain folder into a link to a version folder, although the
    // content seen through it is still the old one.
    const auto previous = linked_version(bundle);
    ASSERT_TRUE(previous);
    EXPECT_NE(*previous, *fresh);

    // Up: the link moves; pointing it again changes nothing.
    auto before = point_bundle_at(bundle, *fresh);
    ASSERT_TRUE(before) << before.error().text;
    // The returned folder is the one the link named until now, so the caller knows what to delete
    // or to go back to.
    EXPECT_EQ(*before, *previous);
    EXPECT_EQ(linked_version(bundle), *fresh);
    EXPECT_EQ(read_file(bundle / "share/version.txt"), "0.2.3");
    auto again = point_bundle_at(bundle, *fresh);
    ASSERT_TRUE(again);
    // On a repeated call the returned folder is the one in use. A caller that deletes the result
    // without comparing it first would remove the live version.
    EXPECT_EQ(*again, *fresh);

    // A link pointed back, and the new folder removed, leave the old bundle alone.
    ASSERT_TRUE(point_bundle_at(bundle, *previous));
    // Follows the move back; in the other order the bundle path would dangle for a while.
    remove_quietly(*fresh);
    // The bundle is a link by now, yet listing shows its folder under the link's name, so it
    // equals the plain folder it started as.
    EXPECT_EQ(listing(bundle.parent_path()), kOldListing);
  }
}

// A failing step of an install says which one and what the system said: here no name
// beside the bundle can be longer than the file system allows.
TEST_F(PackageTest, AFolderThatCannotBeMadeSaysWhy) {
  // The bundle's own name of 245 characters fits the usual Linux limit of 255. A name beside it
  // adds a dot, a five-character kind such as ".ver-" and six random characters: 245 + 12 = 257,
  // which is too long.
  const fs::path bundle = tmp_ / "install" / std::string(245, 'q');
  fs::create_directories(bundle / "bin");
  write_file(bundle / "bin/quillmar_agent", "old");
  // The marker is valid, so the install gets past the ownership check and reaches the step that
  // makes the folder.
  write_file(bundle / kBundleMarker, std::string(kId) + "\n");
  auto r = installer_.prepare(bytes(pack_bundle("0.2.3")), bundle, kId);
  ASSERT_FALSE(r);
  // The message joins the general failure, the step that failed and the system's reason; 36 is
  // ENAMETOOLONG on Linux.
  EXPECT_EQ(r.error().text,
            "Failed to move the new app into place: cannot make a folder beside the bundle: "
            "File name too long (os error 36)");
  EXPECT_EQ(names_beside(bundle.parent_path()), std::vector<std::string>{bundle.filename()});
}

}  // namespace
}  // namespace quillmar::updates

namespace quillmar::updates {
namespace {

// SIGKILL at random moments of installs (seeded, bounded; QUILLMAR_FAULT_SEED replays a
// run): the bundle path always names exactly the old or the new bundle, also where the
// file system refuses the exchange, and once a start has settled it nothing else is
// beside it. With the exchange the first install also converts the plain folder under
// the kills; without it the one conversion has a gap, so that run starts converted.
TEST_F(PackageTest, InstallsKilledAtRandomMomentsLeaveAWholeBundle) {
  // The package carries this build's marker, so the bundle it leaves is accepted by the install
  // that follows.
  std::vector<TarEntry> entries = {kTop, file("app/bin/quillmar_agent", "new", 0755),
                                   file("app/quillmar-agent.bundle", std::string(kId) + "\n")};
  for (int i = 0; i < 400; ++i) entries.push_back(file("app/f" + std::to_string(i), "x"));
  const std::string package = make_tar_gz(entries);
  std::vector<std::string> new_listing = {"quillmar-agent", "quillmar-agent/bin",
                                          "quillmar-agent/bin/quillmar_agent",
                                          "quillmar-agent/quillmar-agent.bundle"};
  for (int i = 0; i < 400; ++i) new_listing.push_back("quillmar-agent/f" + std::to_string(i));
  // Sorted as text, where f10 comes before f2, to match the order of the listings it is compared
  // with.
  std::sort(new_listing.begin(), new_listing.end());

  const char* given = std::getenv("QUILLMAR_FAULT_SEED");
  // An empty variable counts as unset, and a random seed is drawn instead.
  const unsigned seed = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                        : std::random_device{}();
  // Puts the seed into each failure message, so a failing run's delays can be repeated.
  SCOPED_TRACE("QUILLMAR_FAULT_SEED=" + std::to_string(seed));
  // One generator serves both passes, so a given seed yields the same sequence of delays, though
  // the exact point of each kill still depends on scheduling.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "no exchange");
    fs::remove_all(tmp_ / "install");
    const fs::path bundle = make_old_bundle();
    Installer installer({}, exchange);
    if (!exchange) {
      // settle does the conversion here, before any child can be killed in the middle of it.
      ASSERT_TRUE(installer.settle(bundle, kId));
    }
    // Each trial starts from what the last one left, so kills hit updates from the old bundle and
    // from a new one alike.
    for (int trial = 0; trial < 12; ++trial) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child ends with _exit, so it runs neither the fixture's destructors nor the test
      // framework's exit handlers, which would act on the parent's folder.
      if (child == 0) {
        // Repeated so that the child is likely still installing when the signal arrives. Results
        // are ignored, as the parent judges only what is on disk.
        for (int i = 0; i < 50; ++i) (void)install(installer, package, bundle);
        ::_exit(0);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ::kill(child, SIGKILL);
      // kill only sends the signal. Waiting makes sure the child is gone, with its locks released,
      // before the folders are inspected.
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);

      std::vector<std::string> whole;
      // Walks through the bundle path itself before settle may tidy up, so it sees what a program
      // using that path would see right after the kill.
      for (const auto& e : fs::recursive_directory_iterator(bundle)) {
        whole.push_back(e.path().lexically_relative(bundle.parent_path()).string());
      }
      // The iterator does not report the folder it starts from, while both expected lists contain
      // it.
      whole.emplace_back("quillmar-agent");
      std::sort(whole.begin(), whole.end());
      // A mixture of versions, or a partly unpacked one, equals neither list.
      EXPECT_TRUE(whole == kOldListing || whole == new_listing) << "trial " << trial;
      // Does the cleanup of a normal start, after which no half-made folder or link may remain.
      ASSERT_TRUE(installer.settle(bundle, kId));
      EXPECT_EQ(names_beside(bundle.parent_path()), std::vector<std::string>{"quillmar-agent"})
          << "trial " << trial;
    }
    // After all the kills an undisturbed install must still succeed, so no leftover state blocks
    // it.
    ASSERT_TRUE(install(installer, package, bundle));
    EXPECT_EQ(listing(bundle.parent_path()), new_listing);
  }
}

// Only a folder named as installs name version folders maps back to its link's name.
TEST(BundleLinkNameTest, ReadsOnlyVersionFolderNames) {
  EXPECT_EQ(shell::bundle_link_name(".quillmar-agent.ver-a1B2c3"), "quillmar-agent");
  // The name may contain dots itself; only the leading dot and the final ".ver-" with its six
  // characters are taken off.
  EXPECT_EQ(shell::bundle_link_name(".a.b.ver-000000"), "a.b");
  // Rejected in turn: the plain name, another kind of folder, a five-character suffix, a character
  // that is neither letter nor digit, no leading dot, and two forms in which nothing is left for
  // the name.
  for (const char* other :
       {"quillmar-agent", ".quillmar-agent.new-a1B2c3", ".quillmar-agent.ver-a1B2c",
        ".quillmar-agent.ver-a1B2c!", "quillmar-agent.ver-a1B2c3", "..ver-a1B2c3", ".ver-a1B2c3"}) {
    EXPECT_EQ(shell::bundle_link_name(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quillmar::updates
