// Update runs against a real HTTPS feed on 127.0.0.1 (a test CA made with openssl,
// python's http.server), packages packed by tar or libarchive and signed by minisign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "config/built_in.h"
#include "shell/process.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/https_feed.h"
#include "support/minisign_tool.h"
#include "support/private_cups.h"
#include "support/recording_menu_item.h"
#include "support/run_program.h"
#include "support/status_report.h"
#include "support/tarball.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "updates/check.h"
#include "updates/rollbacks.h"
#include "updates/update_log.h"

namespace quillmar::updates {
namespace {

namespace fs = std::filesystem;
using quillmar::test_support::AgentProcess;
using quillmar::test_support::HttpsFeed;
using quillmar::test_support::make_minisign_key;
using quillmar::test_support::make_tar_gz;
using quillmar::test_support::minisign_sign;
using quillmar::test_support::MinisignKey;
using quillmar::test_support::port_accepts;
using quillmar::test_support::read_file;
using quillmar::test_support::run_program;
using quillmar::test_support::SignOptions;
using quillmar::test_support::TempDir;
using quillmar::test_support::token_of;
using quillmar::test_support::write_file;
using quillmar::test_support::WsClient;

// Fixed time, in seconds since the epoch, that options() gives the updater as its clock. Expected
// log lines are compared in full, so kLinePrefix below must hold this same number; changing one
// means changing the other.
constexpr std::int64_t kNow = 1700000000;
constexpr char kLinePrefix[] = "[1700000000] ";

// Records the restart instead of replacing the test process.
class RecordingApp final : public shell::Restarter {
 public:
  // Keeps just the plan's executable path and returns, so the run goes on to its end and the test
  // can look at what it left. The call comes from a runtime thread while restarts() is called from
  // the test's thread, hence the lock.
  void restart(shell::ExecPlan plan) override {
    std::lock_guard lock(mutex_);
    restarts_.push_back(plan.executable);
  }
  std::vector<fs::path> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;  // guards restarts_
  std::vector<fs::path> restarts_;
};

// Restarts as the shells do at the end of their loop: by replacing the process.
class ExecApp final : public shell::Restarter {
 public:
  // When the exec succeeds, nothing after this call runs in the process: run_and_signal does not
  // get to set its promise. Tests therefore use this class only in a forked child and treat a
  // return as a failed restart.
  void restart(shell::ExecPlan plan) override { shell::restart_into(plan); }
};

// Remembers, with each text, what the update log held at that moment.
class LogWatchingItem final : public shell::MenuItem {
 public:
  explicit LogWatchingItem(fs::path log) : log_(std::move(log)) {}
  // The log is read here, in the middle of the run, and stored with the text. A text set ahead of
  // its log line would be paired with a log that lacks the line, and UpdateRunTest::run would see
  // the difference from the final log.
  void set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(std::move(text), read_file(log_));
  }
  std::vector<std::pair<std::string, std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  fs::path log_;
  mutable std::mutex mutex_;  // guards seen_
  std::vector<std::pair<std::string, std::string>> seen_;
};

// The runtime comes by reference and the promise by plain pointer, so both must outlive the
// coroutine; callers block on the promise's future before they let go of them. The other arguments
// are taken by value and live in the coroutine's frame.
boost::asio::awaitable<void> run_and_signal(Runtime& runtime, std::shared_ptr<shell::Restarter> app,
                                            fs::path log_dir, std::shared_ptr<shell::MenuItem> item,
                                            UpdaterOptions options, UpdateParts parts,
                                            std::promise<void>* done) {
  co_await check_for_updates(runtime, std::move(app), std::move(log_dir), std::move(item),
                             std::move(options), std::move(parts));
  // Reached once the check is over, with its log line and status text behind it, so whoever waits
  // on the future can read both.
  done->set_value();
}

// Finds a port nobody listens on. The zeroed sin_port asks the kernel to pick one, getsockname
// tells which, and the socket is closed again, so that a later connect to that port is refused.
// Callers use it as the address of an unreachable feed.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // ADD_FAILURE records the failure and goes on, because the ASSERT macros cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
  }
  // getsockname reads this as the size of the buffer before it writes the real length back, so it
  // must be set first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What one run left behind, as three things a test can compare at once. The expected values are
// written as brace lists, so the order of the fields matters to failed_check, failed_install and
// kUpToDate.
struct Outcome {
  std::string log;                 // the whole update log afterwards
  std::vector<std::string> texts;  // every status text set
  std::vector<fs::path> restarts;
};

// Members are public so that table rows can set the feed up.
class UpdateRunTest : public ::testing::Test {
 public:
  // Builds the installed version 0.2.2 as a plain folder. old.txt exists only in this bundle and
  // version.txt only in the packages, so the presence of one or the other tells a test which
  // version the bundle path leads to.
  void SetUp() override {
    key_ = make_minisign_key(tmp_.path(), "release");
    fs::create_directories(bundle_ / "bin");
    write_file(bundle_ / "bin/quillmar_agent", "#!/bin/sh\necho old\n");
    write_file(bundle_ / "old.txt", "0.2.2");
    // The marker holds the build's identifier and a newline. An install into a bundle without it,
    // or with another identifier in it, is refused, as two rows of the failure table show, so
    // every successful install depends on this line.
    write_file(bundle_ / kBundleMarker, config::built_in().identifier + "\n");
  }

  // Options for an ordinary run against the test's own feed: its address, its CA, the key that
  // sign() is used with, and 0.2.2 as the running version. Tests change single fields of the
  // returned copy and pass it to run().
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoints = {feed_.url("latest.json")};
    o.pubkey = key_.public_base64();
    o.current_version = "0.2.2";
    o.identifier = config::built_in().identifier;
    o.arch = "x86_64";
    o.bundle_dir = bundle_;
    o.ca_file = feed_.ca_file();
    // With the time held at kNow, each line the run logs starts with kLinePrefix and whole logs
    // can be compared as strings.
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return o;
  }

  // Runs one check to its end on a fresh runtime.
  Outcome run(UpdaterOptions o) {
    Runtime runtime(2, 2);
    runtime.start();
    auto app = std::make_shared<RecordingApp>();
    // The item is given the very path the run will write to, so each text is stored with the log
    // as it stood at that moment.
    auto item = std::make_shared<LogWatchingItem>(log_dir_ / kUpdateLogName);
    std::promise<void> done;
    runtime.spawn(run_and_signal(runtime, app, log_dir_, item, std::move(o), parts(), &done));
    done.get_future().get();
    // Read only after the future is ready, so this is the finished log. The loop below compares
    // each text's snapshot with it, which holds only when the line was written before the text and
    // nothing was added later.
    Outcome out{read_file(log_dir_ / kUpdateLogName), {}, app->restarts()};
    for (const auto& [text, log] : item->seen()) {
      out.texts.push_back(text);
      // The log line is on disk before the text changes.
      EXPECT_EQ(log, out.log) << "log not written before \"" << text << "\"";
    }
    return out;
  }
  Outcome run() { return run(options()); }

  // A package of a bundle whose executable records that it ran, served at `name`.
  std::string publish_package(const std::string& version, const std::string& name) {
    // The version is in the outer folder's name, not in quillmar-agent itself. tar is started in
    // the outer folder, so every archive has the same top-level folder whatever its version, and
    // two versions can be packed in one test.
    const fs::path src = tmp_ / ("src-" + version) / "quillmar-agent";
    fs::create_directories(src / "bin");
    // The program is a script that writes one line to marker_, such as "0.2.3 ran as <path>,
    // inherited socket closed". It calls the socket open only when QUILLMAR_TEST_FD is set and
    // that descriptor number exists in its own /proc entry, which shows whether a descriptor
    // survived the exec.
    write_file(src / "bin/quillmar_agent",
               "#!/bin/sh\n"
               "fd=closed\n"
               "if [ -n \"$QUILLMAR_TEST_FD\" ] && [ -e /proc/$$/fd/$QUILLMAR_TEST_FD ]; then "
               "fd=open; fi\n"
               "echo \"" +
                   version + " ran as $0, inherited socket $fd\" > " + marker_.string() + "\n");
    // tar stores the mode in the archive, so the script must be executable before it is packed, or
    // the unpacked program could not be run.
    fs::permissions(src / "bin/quillmar_agent", fs::perms(0755));
    write_file(src / "version.txt", version);
    const fs::path package = tmp_ / ("pkg-" + version + ".tar.gz");
    EXPECT_EQ(run_program({"tar", "-czf", package.string(), "-C", src.parent_path().string(),
                           "quillmar-agent"}),
              0);
    // The feed gets a copy of the bytes, while the caller gets the path of the local file. Signing
    // works on the local file, which lets a test change what is served without changing what was
    // signed.
    feed_.put(name, read_file(package));
    return package.string();
  }

  // Signed as scripts/release signs `version` for linux-x86_64, unless `o` says otherwise.
  std::string sign(const std::string& package, const MinisignKey& key, SignOptions o = {},
                   const std::string& version = "0.2.3") {
    // An empty trusted comment stands for the one a release has; a caller that sets its own keeps
    // it. A test that needs minisign's default comment has to call minisign_sign itself, since
    // this function would fill it in.
    if (o.trusted_comment.empty()) o.trusted_comment = release_comment(version);
    // The manifest carries the whole text of the signature file, its comment lines included, as
    // one base64 string.
    return test_support::encode_base64(minisign_sign(key, package, o));
  }
  // For 0.2.3 this gives "file:quillmar-agent-0.2.3-linux-x86_64.tar.gz version:0.2.3". The
  // updater compares both parts with the version offered and the platform it runs on, so a correct
  // signature with another comment is still refused.
  static std::string release_comment(const std::string& version,
                                     const std::string& platform = "linux-x86_64") {
    return "file:quillmar-agent-" + version + "-" + platform + ".tar.gz version:" + version;
  }

  void publish_manifest(const std::string& json) { feed_.put("latest.json", json); }

  // The arguments are pasted into the JSON as they are, without escaping, so they must not hold
  // quotes or backslashes. `key` is the platform's name in the manifest, such as linux-x86_64.
  std::string platforms_manifest(const std::string& version, const std::string& key,
                                 const std::string& url, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T12:00:00Z",)" +
           R"("platforms":{")" + key + R"(":{"url":")" + url + R"(","signature":")" + signature +
           R"("}}})";
  }

  // Publishes a signed package of `version` and a manifest naming it for linux-x86_64.
  void publish_release(const std::string& version) {
    const std::string package = publish_package(version, "pkg-" + version + ".tar.gz");
    // The signature is made for the same version as the manifest offers. A mismatch between the
    // two would make the install fail on the trusted comment, whatever the package holds.
    publish_manifest(platforms_manifest(version, "linux-x86_64",
                                        feed_.url("pkg-" + version + ".tar.gz"),
                                        sign(package, key_, {}, version)));
  }

  // Used after a refused or failed update. Both marks are checked, old.txt present and version.txt
  // absent, so a bundle that was only partly replaced fails too; the last check catches folders
  // left by a half-done install.
  void expect_old_bundle_stays() {
    EXPECT_EQ(read_file(bundle_ / "old.txt"), "0.2.2");
    EXPECT_FALSE(fs::exists(bundle_ / "version.txt"));
    EXPECT_EQ(beside(), std::vector<std::string>{"quillmar-agent"})
        << "a temporary folder was left beside the bundle";
  }

  // Each run gets a fresh installer: an earlier run's restart must not refuse its installs.
  // No restart is behind the test process, so the hand-over never waits.
  static UpdateParts parts() {
    return {std::make_shared<Installer>(), std::make_shared<Handover>()};
  }

  // The version folder beside the bundle that the link does not name: the one an install
  // prepared. Empty when there is none.
  fs::path prepared() const {
    // Empty while the bundle is a plain folder. An empty optional equals no path, so in that case
    // just the bundle itself and symbolic links are passed over.
    const auto linked = linked_version(bundle_);
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
      // The first folder that fits is returned, in directory order, so the answer is definite only
      // while a single prepared version lies beside the bundle.
      if (e.path() != bundle_ && e.path() != linked && !e.is_symlink()) return e.path();
    }
    return {};
  }

  // The names beside the bundle but the version folder the bundle link names.
  std::vector<std::string> beside() const {
    std::error_code ec;
    // For a bundle that is not a link, the error code is set and the result is an empty path,
    // which matches no file name; then nothing is left out. For a link, its text is compared with
    // bare file names.
    const fs::path version = fs::read_symlink(bundle_, ec);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
      if (e.path().filename() != version) names.push_back(e.path().filename());
    }
    // A directory is read in no particular order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because the feed and the paths below are initialised from it, in the order of
  // declaration. It is also destroyed last, after the feed that works inside it.
  TempDir tmp_;
  HttpsFeed feed_{tmp_ / "feed"};
  MinisignKey key_;
  fs::path bundle_ = tmp_ / "install/quillmar-agent";
  // Lies under tmp_/data, which set_private_env hands to real agents as XDG_DATA_HOME. An agent
  // started by a test and the test itself thus look for the update log and the notes in the same
  // folder.
  fs::path log_dir_ = tmp_ / "data/app.quillmar.agent";
  fs::path marker_ = tmp_ / "ran.txt";
};

// A check that fails leaves one line, one text and no restart. For example, failed_check("Maximum
// file size exceeded") expects the log "[1700000000] update-check-failed: Maximum file size
// exceeded" and a newline.
Outcome failed_check(const std::string& error) {
  return {kLinePrefix + std::string("update-check-failed: ") + error + "\n",
          {"Updates: check failed"},
          {}};
}
// The same outcome serves an empty 204 answer and a manifest whose version is not greater than the
// running one.
const Outcome kUpToDate{std::string(kLinePrefix) + "update-check-succeeded: already up to date\n",
                        {"Updates: up to date"},
                        {}};
// `version` is given without its v, which is added here: "0.2.3" is logged as "v0.2.3". The prefix
// update-install-failed marks a failure after a newer version was found, unlike those of
// failed_check.
Outcome failed_install(const std::string& version, const std::string& error) {
  return {kLinePrefix + std::string("update-install-failed: v") + version + ": " + error + "\n",
          {"Updates: install failed"},
          {}};
}

void expect_outcome(const Outcome& actual, const Outcome& expected) {
  EXPECT_EQ(actual.log, expected.log);
  EXPECT_EQ(actual.texts, expected.texts);
  EXPECT_EQ(actual.restarts, expected.restarts);
}

TEST_F(UpdateRunTest, NoContentMeansUpToDate) {
  feed_.put_status("latest.json", 204);
  expect_outcome(run(), kUpToDate);
  // Each entry holds the path asked for, the media type and the client's name, with tabs between
  // them. The client's name carries the running version, 0.2.2, and not the one on offer.
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{
                                  "/latest.json\tapplication/json\tquillmar-agent-updater/0.2.2"});
}

TEST_F(UpdateRunTest, SameOrLowerVersionIsUpToDate) {
  // Besides the equal version with and without a leading v, the list has 0.2.2-beta.1, which ranks
  // below 0.2.2 because a pre-release comes before its release, and 0.1.99, which would win if 99
  // were compared before the minor number.
  for (const char* version : {"0.2.2", "v0.2.2", "0.2.1", "0.2.2-beta.1", "0.1.99"}) {
    SCOPED_TRACE(version);
    // Each pass needs an empty log, since kUpToDate expects exactly one line and the runs append
    // to the same file.
    fs::remove_all(log_dir_);
    // "p" is not served and "S" is no signature: a run that wrongly took the version for newer
    // would fail its install rather than report that it is up to date.
    publish_manifest(platforms_manifest(version, "linux-x86_64", feed_.url("p"), "S"));
    expect_outcome(run(), kUpToDate);
  }
  // Nothing was downloaded.
  EXPECT_EQ(feed_.requests().size(), 5u);
}

TEST_F(UpdateRunTest, GreaterVersionWithTopLevelUrlIsInstalledAndRestarted) {
  // The manifest here has no platforms object but a url and signature at its top level, and its
  // version is written with a v. The log line below has a single v, so the prefix is dropped on
  // reading and added on writing.
  const std::string package = publish_package("0.2.3", "all/pkg.tar.gz");
  publish_manifest(R"({"version":"v0.2.3","url":")" + feed_.url("all/pkg.tar.gz") +
                   R"(","signature":")" + sign(package, key_) + R"("})");
  const Outcome out = run();
  // Unpacked beside the bundle, which stays the old version until the new one is up.
  const fs::path fresh = prepared();
  // An empty path would turn the next lines into checks of bin/quillmar_agent relative to the
  // working folder, so the test stops here when nothing was prepared.
  ASSERT_FALSE(fresh.empty());
  const fs::path executable = fresh / "bin/quillmar_agent";
  expect_outcome(out, {kLinePrefix + std::string("update-installed: v0.2.3, restarting\n"),
                       {"Updates: installed — restarting"},
                       {executable}});
  EXPECT_EQ(read_file(fresh / "version.txt"), "0.2.3");
  EXPECT_EQ(read_file(bundle_ / "old.txt"), "0.2.2");
  // The package made by publish_package has no marker, so this file can only come from the
  // install. Without it the new version would refuse its own next update.
  EXPECT_EQ(read_file(fresh / kBundleMarker), config::built_in().identifier + "\n");
  // The note of the update under way, for a start after an interruption.
  EXPECT_NE(read_file(log_dir_ / kPendingFile).find("\"version\":\"0.2.3\""), std::string::npos);
  EXPECT_EQ(feed_.requests().back(),
            "/all/pkg.tar.gz\tapplication/octet-stream\tquillmar-agent-updater/0.2.2");

  // The restart target is the new program.
  EXPECT_EQ(run_program({executable.string()}), 0);
  // run_program was called without QUILLMAR_TEST_FD, so the script reports the socket as closed;
  // the interesting part here is that $0 is the path handed to the restart.
  EXPECT_EQ(read_file(marker_),
            "0.2.3 ran as " + executable.string() + ", inherited socket closed\n");
}

TEST_F(UpdateRunTest, PreReleaseOfAGreaterVersionIsAnUpdate) {
  // 0.3.0-beta.1 ranks below 0.3.0 but above the running 0.2.2, so it is offered and installed
  // like a full release.
  publish_release("0.3.0-beta.1");
  Outcome out = run();
  EXPECT_EQ(out.log, kLinePrefix + std::string("update-installed: v0.3.0-beta.1, restarting\n"));
  EXPECT_EQ(out.texts, std::vector<std::string>{"Updates: installed — restarting"});
  EXPECT_EQ(read_file(prepared() / "version.txt"), "0.3.0-beta.1");
}

TEST_F(UpdateRunTest, AppEntryIsPreferred) {
  // Both platform entries are present, but the plain one leads to a file the feed does not have
  // and to no real signature. Success is therefore possible only through the linux-x86_64-app
  // entry.
  const std::string package = publish_package("0.2.3", "app.tar.gz");
  publish_manifest(R"({"version":"0.2.3","platforms":{)"
                   R"("linux-x86_64":{"url":")" +
                   feed_.url("missing.tar.gz") +
                   R"(","signature":"S"},)"
                   R"("linux-x86_64-app":{"url":")" +
                   feed_.url("app.tar.gz") + R"(","signature":")" + sign(package, key_) +
                   R"("}}})");
  EXPECT_EQ(run().texts, std::vector<std::string>{"Updates: installed — restarting"});
}

TEST_F(UpdateRunTest, UnreachableFeedFailsTheCheck) {
  UpdaterOptions o = options();
  const int port = free_port();
  o.endpoints = {"https://127.0.0.1:" + std::to_string(port) + "/latest.json"};
  Outcome out = run(o);
  // A pattern is needed for the elapsed milliseconds alone; the port is put in as a number and the
  // rest of the message is matched literally.
  EXPECT_TRUE(std::regex_match(
      out.log,
      std::regex(R"(\[1700000000\] update-check-failed: Failed to connect to 127\.0\.0\.1 port )" +
                 std::to_string(port) + R"( after \d+ ms: Couldn't connect to server\n)")))
      << out.log;
  EXPECT_EQ(out.texts, std::vector<std::string>{"Updates: check failed"});
}

TEST_F(UpdateRunTest, PlaceholdersAreFilledInTheEndpoint) {
  UpdaterOptions o = options();
  // The endpoint has placeholders in both forms, plain braces and braces written as %7B and %7D,
  // as a URL library may leave them. With these options they become linux, x86_64, app and 0.2.2.
  o.endpoints = {feed_.url("{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}.json")};
  // Only the filled-in path answers 204. A placeholder left as it was would lead to a path the
  // feed does not know, and the check would fail instead of reporting up to date.
  feed_.put_status("linux/x86_64/app/0.2.2.json", 204);
  expect_outcome(run(o), kUpToDate);
  EXPECT_EQ(feed_.requests().front().substr(0, feed_.requests().front().find('\t')),
            "/linux/x86_64/app/0.2.2.json");
}

TEST_F(UpdateRunTest, LaterEndpointAnswersWhenAnEarlierOneFails) {
  publish_release("0.2.3");
  UpdaterOptions o = options();
  // The first endpoint refuses the connection, the second answers but has no such file, and the
  // third has the manifest, so both kinds of failure must lead on to the next one. The single text
  // expected below shows that the earlier failures are not reported when a later endpoint
  // succeeds.
  o.endpoints = {"https://127.0.0.1:" + std::to_string(free_port()) + "/latest.json",
                 feed_.url("missing.json"), feed_.url("latest.json")};
  EXPECT_EQ(run(o).texts, std::vector<std::string>{"Updates: installed — restarting"});
}

// A feed (and options) set up so that the run fails; what the run leaves behind.
struct FailureCase {
  std::string name;
  std::function<void(UpdateRunTest&, UpdaterOptions&)> set_up;
  Outcome expected;
  std::function<void(UpdateRunTest&)> then;  // further checks afterwards, if any
};

// GoogleTest finds this by its name and signature and prints the row's name in failure messages;
// without it the row would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailureTest : public UpdateRunTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailureTest, EndsWithItsFailure) {
  UpdaterOptions o = options();
  // Runs after the options were made and before the check starts, so a row can change the feed,
  // the bundle and the options alike.
  GetParam().set_up(*this, o);
  expect_outcome(run(o), GetParam().expected);
  // Rows without further checks give {} here, which makes an empty function; calling that would
  // throw.
  if (GetParam().then) GetParam().then(*this);
}

const auto kOldBundleStays = [](UpdateRunTest& test) { test.expect_old_bundle_stays(); };

// A package of 0.2.3 and a manifest naming it with `signature` made from its file.
void publish_signed_with(
    UpdateRunTest& test,
    const std::function<std::string(UpdateRunTest&, const std::string&)>& signature) {
  // The package is already on the feed when `signature` is called with its local path. A row can
  // therefore sign the genuine file first and then replace what the feed serves, as the tampered
  // package does.
  const std::string package = test.publish_package("0.2.3", "pkg.tar.gz");
  test.publish_manifest(test.platforms_manifest(
      "0.2.3", "linux-x86_64", test.feed_.url("pkg.tar.gz"), signature(test, package)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailureTest,
    ::testing::Values(
        FailureCase{"NotFoundFailsTheCheck",
                    [](UpdateRunTest&, UpdaterOptions&) {},
                    failed_check("Could not fetch a valid release JSON from the remote"),
                    {}},
        FailureCase{
            "ServerErrorFailsTheCheck",
            [](UpdateRunTest& test, UpdaterOptions&) { test.feed_.put_status("latest.json", 503); },
            failed_check("Could not fetch a valid release JSON from the remote"),
            {}},
        FailureCase{"ManifestWithoutThisPlatformFailsEvenWithoutANewerVersion",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      // The manifest offers 0.2.2, which is the running version, and yet the check
                      // fails: the platform is looked up before the versions are compared. A feed
                      // that lacks this platform is noticed even when there is nothing to install.
                      test.publish_manifest(test.platforms_manifest("0.2.2", "darwin-x86_64",
                                                                    test.feed_.url("p"), "S"));
                    },
                    failed_check("None of the fallback platforms `[\"linux-x86_64-app\", "
                                 "\"linux-x86_64\"]` were found in the response "
                                 "`platforms` object"),
                    {}},
        FailureCase{"BadPubDateFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      // The version is newer and the other fields are present, so the unreadable
                      // date alone makes the check fail, before the package's address is used.
                      test.publish_manifest(
                          R"({"version":"0.2.3","pub_date":"yesterday","url":"https://u/p",)"
                          R"("signature":"S"})");
                    },
                    failed_check("invalid value for `pub_date`: the 'year' component could "
                                 "not be parsed"),
                    {}},
        FailureCase{"FeedThatIsNotJsonFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      test.publish_manifest("<html>not json</html>");
                    },
                    failed_check("expected value at line 1 column 1"),
                    {}},
        FailureCase{"CertificateFromAnUnknownCaFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      // The feed would answer "up to date" if the connection were accepted. The
                      // failure can thus come only from the certificate and not from a missing
                      // manifest.
                      test.feed_.put_status("latest.json", 204);
                      o.ca_file.clear();  // the system store does not know the test CA
                    },
                    failed_check("SSL certificate problem: unable to get local issuer certificate"),
                    {}},
        FailureCase{"PlainHttpEndpointIsRefused",
                    [](UpdateRunTest&, UpdaterOptions& o) {
                      o.endpoints = {"http://127.0.0.1:1/latest.json"};
                    },
                    failed_check("The configured updater endpoint must use a secure protocol "
                                 "like `https`."),
                    {}},
        FailureCase{"NoEndpointIsRefused",
                    [](UpdateRunTest&, UpdaterOptions& o) { o.endpoints.clear(); },
                    failed_check("Updater does not have any endpoints set."),
                    {}},
        FailureCase{"PackageSignedWithAnotherKeyIsNotInstalled",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        // A second key pair in the same folder under another name. The signature
                        // is genuine for this file but belongs to another key, which has a message
                        // of its own, apart from the one for a signature that does not match.
                        const MinisignKey other = make_minisign_key(u.tmp_.path(), "other");
                        return u.sign(package, other);
                      });
                    },
                    failed_install("0.2.3",
                                   "The signature was created with a different key "
                                   "than the one provided"),
                    kOldBundleStays},
        FailureCase{"TamperedPackageIsNotInstalled",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        // The order matters: the file is signed first, then one bit in the middle
                        // of a copy is flipped and the copy replaces the package on the feed. The
                        // length stays the same, so only the signature can tell the two apart.
                        std::string signature = u.sign(package, u.key_);
                        std::string bytes = read_file(package);
                        bytes[bytes.size() / 2] ^= 0x01;
                        u.feed_.put("pkg.tar.gz", bytes);
                        return signature;
                      });
                    },
                    failed_install("0.2.3", "The signature verification failed"), kOldBundleStays},
        FailureCase{"OlderPackageOfferedAsNewIsRefused",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        // The manifest offers 0.2.3 and the key is the right one, but the signed
                        // comment says 0.2.1. It stands for a genuine older release offered under
                        // a new number, which the signature of the bytes alone would let through.
                        return u.sign(package, u.key_, {}, "0.2.1");
                      });
                    },
                    failed_install("0.2.3",
                                   "The signature does not name this package: its version "
                                   "\"0.2.1\" is not the offered 0.2.3"),
                    kOldBundleStays},
        FailureCase{"PackageOfAnotherPlatformIsRefused",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        // The version agrees and the platform does not. sign() leaves a comment
                        // that is already set as it is, so linux-aarch64 reaches the updater and
                        // is compared with the linux-x86_64 file name it expects.
                        return u.sign(package, u.key_,
                                      {.trusted_comment = UpdateRunTest::release_comment(
                                           "0.2.3", "linux-aarch64")});
                      });
                    },
                    failed_install("0.2.3",
                                   "The signature does not name this package: its file "
                                   "\"quillmar-agent-0.2.3-linux-aarch64.tar.gz\" is not "
                                   "\"quillmar-agent-0.2.3-linux-x86_64.tar.gz\""),
                    kOldBundleStays},
        FailureCase{"SignatureWithMinisignsOwnCommentIsRefused",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        // Goes round sign(), which would put the release's comment in. minisign
                        // then writes a default comment that has no version part, and a package
                        // without one is refused even though its signature is correct.
                        return test_support::encode_base64(minisign_sign(u.key_, package));
                      });
                    },
                    failed_install("0.2.3",
                                   "The signature does not name this package: no version in "
                                   "its trusted comment"),
                    kOldBundleStays},
        FailureCase{"TamperedTrustedCommentIsNotInstalled",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      publish_signed_with(test, [](UpdateRunTest& u, const std::string& package) {
                        std::string sig =
                            minisign_sign(u.key_, package, {.trusted_comment = "version:0.2.3"});
                        // The comment is changed in the signature's text, before the base64
                        // encoding; both strings have 13 characters, so the rest of the file stays
                        // in place. minisign signs the trusted comment too, so verification fails
                        // before the version is compared.
                        sig.replace(sig.find("version:0.2.3"), 13, "version:9.9.9");
                        return test_support::encode_base64(sig);
                      });
                    },
                    failed_install("0.2.3", "The signature verification failed"), kOldBundleStays},
        FailureCase{
            "PackageWithAnEscapingEntryIsNotInstalled",
            [](UpdateRunTest& test, UpdaterOptions&) {
              using quillmar::test_support::dir;
              using quillmar::test_support::file;
              // The last entry climbs out of the folder it is unpacked into: unpacked in a folder
              // F, quillmar-agent/../../escaped.txt lands in the parent of F. The archive is
              // otherwise well formed and is signed with the right key, so the entry's name is the
              // sole reason to refuse it.
              test.feed_.put(
                  "evil.tar.gz",
                  make_tar_gz({dir("quillmar-agent/"),
                               file("quillmar-agent/bin/quillmar_agent", "#!/bin/sh\n", 0755),
                               file("quillmar-agent/../../escaped.txt", "gotcha")}));
              // minisign needs a file to sign, so the served archive is copied out of the feed's
              // folder. The signature is then made from exactly the bytes the updater will
              // download.
              write_file(test.tmp_ / "evil.tar.gz", read_file(test.tmp_ / "feed/www/evil.tar.gz"));
              test.publish_manifest(test.platforms_manifest(
                  "0.2.3", "linux-x86_64", test.feed_.url("evil.tar.gz"),
                  test.sign((test.tmp_ / "evil.tar.gz").string(), test.key_)));
            },
            failed_install("0.2.3",
                           "The package holds an entry outside its top-level "
                           "folder: \"quillmar-agent/../../escaped.txt\""),
            [](UpdateRunTest& test) {
              test.expect_old_bundle_stays();
              // The two places where the entry could land: in tmp_ if the package were unpacked
              // straight into install, and in install if it were unpacked into a temporary folder
              // there.
              EXPECT_FALSE(fs::exists(test.tmp_ / "escaped.txt"));
              EXPECT_FALSE(fs::exists(test.tmp_ / "install/escaped.txt"));
            }},
        FailureCase{"MissingPackageFailsTheInstall",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      // The manifest is valid and its package is missing. The status 404 is
                      // reported rather than a bad signature, although "S" is none, since the
                      // download comes first.
                      test.publish_manifest(test.platforms_manifest(
                          "0.2.3", "linux-x86_64", test.feed_.url("gone.tar.gz"), "S"));
                    },
                    failed_install("0.2.3", "Download request failed with status: 404 Not Found"),
                    kOldBundleStays},
        FailureCase{
            "MissingBundleFailsToMoveIntoPlace",
            [](UpdateRunTest& test, UpdaterOptions&) {
              test.publish_release("0.2.3");
              // Removed after publishing, so the package is downloaded and verified as usual and
              // the run fails only when it comes to the installed bundle. The parent folder must
              // then be empty, with no unpacked files left in it.
              fs::remove_all(test.bundle_);
            },
            failed_install("0.2.3", "Failed to move the new app into place"),
            [](UpdateRunTest& test) { EXPECT_TRUE(fs::is_empty(test.bundle_.parent_path())); }},
        FailureCase{"SharedFolderIsNeverTakenForTheBundle",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      // As for an executable installed as /usr/bin/quillmar_agent.
                      o.bundle_dir = "/usr";
                    },
                    failed_install("0.2.3",
                                   "The running program is not inside an app "
                                   "bundle (<bundle>/bin/quillmar_agent)"),
                    [](UpdateRunTest&) { EXPECT_TRUE(fs::exists("/usr/bin")); }},
        FailureCase{"BundleWithoutTheMarkerIsLeftUntouched",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      test.publish_release("0.2.3");
                      // With the marker gone, nothing says that the folder belongs to this
                      // program. It must stay as it was, so the checks afterwards also look at the
                      // old program's text and make sure that no marker was written.
                      fs::remove(test.bundle_ / kBundleMarker);
                    },
                    failed_install("0.2.3", "Failed to move the new app into place"),
                    [](UpdateRunTest& test) {
                      test.expect_old_bundle_stays();
                      EXPECT_EQ(read_file(test.bundle_ / "bin/quillmar_agent"),
                                "#!/bin/sh\necho old\n");
                      EXPECT_FALSE(fs::exists(test.bundle_ / kBundleMarker));
                    }},
        FailureCase{"BundleOfAnotherBuildIsLeftUntouched",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      test.publish_release("0.2.3");
                      // The marker is there but names another build. A check for the file's mere
                      // presence would let this row through, so the content has to be compared.
                      write_file(test.bundle_ / kBundleMarker, "app.another.agent\n");
                    },
                    failed_install("0.2.3", "Failed to move the new app into place"),
                    [](UpdateRunTest& test) {
                      test.expect_old_bundle_stays();
                      EXPECT_EQ(read_file(test.bundle_ / kBundleMarker), "app.another.agent\n");
                    }},
        FailureCase{"PackageWithALinkOutOfTheBundleIsNotInstalled",
                    [](UpdateRunTest& test, UpdaterOptions&) {
                      using quillmar::test_support::dir;
                      using quillmar::test_support::file;
                      using quillmar::test_support::symlink;
                      // The link lies in quillmar-agent and points three levels up, outside the
                      // package. Unpacking through it could write elsewhere although each entry's
                      // own name looks harmless, which is why link targets are checked as well as
                      // names.
                      const std::string package = make_tar_gz(
                          {dir("quillmar-agent/"),
                           file("quillmar-agent/bin/quillmar_agent", "#!/bin/sh\n", 0755),
                           symlink("quillmar-agent/lib", "../../..")});
                      test.feed_.put("evil.tar.gz", package);
                      write_file(test.tmp_ / "evil.tar.gz", package);
                      test.publish_manifest(test.platforms_manifest(
                          "0.2.3", "linux-x86_64", test.feed_.url("evil.tar.gz"),
                          test.sign((test.tmp_ / "evil.tar.gz").string(), test.key_)));
                    },
                    failed_install("0.2.3",
                                   "The package holds a link out of its top-level folder: "
                                   "\"quillmar-agent/lib\""),
                    kOldBundleStays},
        FailureCase{"ManifestOverItsCapFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      // The manifest is longer than 64 bytes by its fixed fields alone, so the cap
                      // is passed whatever the feed's address is. Nothing is downloaded or changed
                      // after that.
                      o.max_manifest_bytes = 64;
                    },
                    failed_check("Maximum file size exceeded"), kOldBundleStays},
        FailureCase{"ManifestOfUnannouncedLengthOverItsCapFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      // Without an announced length the size cannot be refused up front; the cap
                      // has to be applied to the bytes as they arrive, and the error is the same.
                      test.feed_.without_length("latest.json");
                      o.max_manifest_bytes = 64;
                    },
                    failed_check("Maximum file size exceeded"), kOldBundleStays},
        FailureCase{"PackageOverItsCapFailsTheInstall",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      // Only the package has the small cap, so the manifest is read normally and
                      // the failure counts as one of the install.
                      o.max_package_bytes = 64;
                    },
                    failed_install("0.2.3", "Maximum file size exceeded"), kOldBundleStays},
        FailureCase{"FeedThatNeverAnswersFailsTheCheck",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.feed_.stall("latest.json", -1);
                      // A short limit keeps the test quick; the error text repeats the number, so
                      // the two must agree.
                      o.low_speed_time = std::chrono::seconds(1);
                    },
                    failed_check("Operation too slow. Less than 1 bytes/sec transferred the "
                                 "last 1 seconds"),
                    {}},
        FailureCase{"DownloadThatGoesSilentFailsTheInstall",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      test.feed_.stall("pkg-0.2.3.tar.gz", 1);
                      o.low_speed_time = std::chrono::seconds(1);
                    },
                    failed_install("0.2.3",
                                   "Operation too slow. Less than 1 bytes/sec transferred the "
                                   "last 1 seconds"),
                    kOldBundleStays},
        // Fast enough for the low-speed limit, far too slow to ever end.
        FailureCase{"DownloadThatTricklesEndsAtTheTransferTime",
                    [](UpdateRunTest& test, UpdaterOptions& o) {
                      test.publish_release("0.2.3");
                      // Data that arrives every 200 ms keeps the transfer above the limit of one
                      // byte a second, so the one-second low-speed time does not end it. The total
                      // time of two seconds does, with its own message.
                      test.feed_.trickle("pkg-0.2.3.tar.gz", std::chrono::milliseconds(200));
                      o.low_speed_time = std::chrono::seconds(1);
                      o.transfer_time = std::chrono::seconds(2);
                    },
                    failed_install("0.2.3", "The transfer took longer than 2 seconds"),
                    kOldBundleStays}),
    [](const auto& row) { return row.param.name; });

// A listener that completes the TCP handshake (the kernel does that) and never says a
// word: the connection, TLS included, must be up within the connect time-out.
TEST_F(UpdateRunTest, FeedThatAcceptsAndNeverSpeaksFailsTheCheck) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listener is never accepted from. Connections wait in the kernel's queue, where TCP is
  // already established and the client's TLS greeting gets no reply.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  UpdaterOptions o = options();
  o.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json"};
  // Short, so that the test ends soon. The TCP connect succeeds at once, so this limit takes
  // effect only if it covers the TLS handshake too.
  o.connect_timeout = std::chrono::milliseconds(300);
  Outcome out = run(o);
  ::close(listener);
  EXPECT_TRUE(std::regex_match(
      out.log, std::regex(R"(\[1700000000\] update-check-failed: SSL connection timeout\n)")))
      << out.log;
  EXPECT_EQ(out.texts, std::vector<std::string>{"Updates: check failed"});
}

// Runs go to their own thread, one at a time: while one hangs on a silent feed and more
// wait behind it, the blocking pool still serves at once.
TEST_F(UpdateRunTest, SlowFeedHoldsUpNoRequest) {
  feed_.stall("latest.json", -1);
  constexpr int kRuns = 3;
  Runtime runtime(1, 2);  // fewer blocking threads than runs
  runtime.start();
  auto app = std::make_shared<RecordingApp>();
  auto item = std::make_shared<test_support::RecordingMenuItem>("Updates: not checked yet");
  // Made at its full size and not changed afterwards: each run holds a pointer to its own element,
  // which a reallocation would break.
  std::vector<std::promise<void>> done(kRuns);
  // All the runs get the same installer and hand-over, as the runs of one program do. Calling
  // parts() for each of them would give every run an installer of its own.
  const UpdateParts shared = parts();
  for (auto& d : done) {
    runtime.spawn(run_and_signal(runtime, app, log_dir_, item, options(), shared, &d));
  }
  // The requests to the pool below prove something only once a run really hangs on the feed, so
  // the test waits until the first one has arrived there.
  ASSERT_TRUE(feed_.wait_for_requests(1, std::chrono::seconds(10)));

  std::promise<int> answered;
  // The coroutine gets what it needs as parameters and captures nothing. The lambda object is gone
  // at the end of this statement, and captures would go with it, while parameters are kept in the
  // coroutine's frame.
  runtime.spawn([](Runtime& rt, std::promise<int>* out) -> boost::asio::awaitable<void> {
    auto one = [] { return 1; };
    // Three blocking calls, one after another, each adding 1. The sum reaches 3 only if the pool
    // served every one of them while the runs were stuck.
    int sum = co_await rt.blocking(one);
    sum += co_await rt.blocking(one);
    sum += co_await rt.blocking(one);
    out->set_value(sum);
  }(runtime, &answered));
  EXPECT_EQ(answered.get_future().get(), 3);
  // Answered while the first run still hangs and the others wait: no log line yet, and
  // only one request reached the feed.
  EXPECT_FALSE(fs::exists(log_dir_ / kUpdateLogName));
  EXPECT_EQ(feed_.requests().size(), 1u);

  // A feed that goes away ends every run, each with its own line.
  feed_.stop();
  for (auto& d : done) d.get_future().get();
  std::istringstream log(read_file(log_dir_ / kUpdateLogName));
  int lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    EXPECT_TRUE(line.starts_with(std::string(kLinePrefix) + "update-check-failed: ")) << line;
  }
  // One line for each run: the waiting runs are not dropped or merged into the first when the feed
  // goes away, but make their own attempt and report it.
  EXPECT_EQ(lines, kRuns);
  // changes() does not include the text the item was made with, so the list has one entry for each
  // run.
  EXPECT_EQ(item->changes(), std::vector<std::string>(kRuns, "Updates: check failed"));
}

TEST_F(UpdateRunTest, OverlappingRunsEachWriteTheirLine) {
  feed_.put_status("latest.json", 204);
  Runtime runtime(2, 4);
  runtime.start();
  auto app = std::make_shared<RecordingApp>();
  auto item = std::make_shared<test_support::RecordingMenuItem>("Updates: not checked yet");
  std::vector<std::promise<void>> done(4);
  const UpdateParts shared = parts();
  for (auto& d : done) {
    runtime.spawn(run_and_signal(runtime, app, log_dir_, item, options(), shared, &d));
  }
  for (auto& d : done) d.get_future().get();
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += kUpToDate.log;
  // The log must be four complete lines in a row. Lines that were mixed together, lost or
  // overwritten by runs going on at the same time would break the comparison.
  EXPECT_EQ(read_file(log_dir_ / kUpdateLogName), expected);
  EXPECT_EQ(item->changes(), std::vector<std::string>(4, "Updates: up to date"));
}

// The whole run in a child process whose restart really execs the new program; a socket
// opened without close-on-exec must not reach it.
TEST_F(UpdateRunTest, HeadlessRestartExecsTheNewProgram) {
  publish_release("0.2.3");
  // Taken before the fork, along with the published release, so that the parent and the child work
  // with the same feed, key and paths.
  const UpdaterOptions o = options();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The number of this descriptor is passed on in the environment, which survives the exec. The
    // new program can then look for it and write "open" or "closed" to the marker file.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC on purpose
    ::setenv("QUILLMAR_TEST_FD", std::to_string(fd).c_str(), 1);
    {
      // Made after the fork and in the child, because threads of the parent do not exist in a
      // forked process.
      Runtime runtime(2, 2);
      runtime.start();
      std::promise<void> done;
      runtime.spawn(run_and_signal(runtime, std::make_shared<ExecApp>(), log_dir_,
                                   std::make_shared<test_support::RecordingMenuItem>(), o, parts(),
                                   &done));
      // Does not return when the restart works, since the exec replaces the waiting thread along
      // with the rest of the process.
      done.get_future().wait();
    }
    ::_exit(3);  // only reached when the restart did not exec
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // An exec keeps the process id, so waitpid sees the new program's own exit status: 0 from the
  // script, against 3 from the line that follows a restart that did not happen.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path executable = prepared() / "bin/quillmar_agent";
  EXPECT_EQ(read_file(marker_),
            "0.2.3 ran as " + executable.string() + ", inherited socket closed\n");
  EXPECT_EQ(read_file(log_dir_ / kUpdateLogName),
            kLinePrefix + std::string("update-installed: v0.2.3, restarting\n"));
}

// A version rolled back lately is left alone by the runs at start; the tray's run, a day
// later or a newer version installs again. One interrupted start is tried again.
struct LeftAloneCase {
  // One row: the rollbacks of 0.2.3 that are on record, the version now offered, who started the
  // run, and whether it should install. The ages are counted back from kNow.
  std::string name;
  std::vector<std::pair<std::chrono::seconds, std::string>> remembered;  // age, reason
  std::string offered;
  bool from_tray;
  bool installed;
};

void PrintTo(const LeftAloneCase& c, std::ostream* os) { *os << c.name; }

class LeftAloneTest : public UpdateRunTest, public ::testing::WithParamInterface<LeftAloneCase> {};

TEST_P(LeftAloneTest, DecidesWhetherToInstall) {
  const LeftAloneCase& c = GetParam();
  for (const auto& [age, reason] : c.remembered) {
    // The record is written with a clock of its own, set back by the age. For 25 hours, or 90000
    // seconds, the entry is dated 1699910000 while the run itself sees 1700000000.
    remember_rollback(log_dir_, "0.2.3", reason, [age] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow) - age);
    });
  }
  publish_release(c.offered);
  UpdaterOptions o = options();
  // This option is all that sets a run from the tray apart here; the feed and the record stay the
  // same.
  o.retry_rolled_back = c.from_tray;
  const Outcome out = run(o);
  if (c.installed) {
    EXPECT_EQ(out.texts, std::vector<std::string>{"Updates: installed — restarting"});
    EXPECT_EQ(read_file(prepared() / "version.txt"), c.offered);
  } else {
    // The ending is the part that matters: a run that leaves a version alone counts as a
    // successful check and names the version in its line.
    EXPECT_TRUE(
        out.log.ends_with("] update-check-succeeded: v0.2.3 was rolled back, not "
                          "installed again\n"))
        << out.log;
    EXPECT_EQ(out.texts, std::vector<std::string>{"Updates: rolled back v0.2.3"});
    EXPECT_TRUE(prepared().empty());
    // Only the manifest was fetched. The decision comes before the download, so a version that is
    // left alone costs no transfer at every start.
    EXPECT_EQ(feed_.requests().size(), 1u) << "downloaded all the same";
  }
}

using std::chrono::hours;
// A reason other than kInterrupted, for which a single entry is enough to leave the version alone.
// An interruption may be no fault of the version, so it takes two entries, as the last two rows
// show.
const std::string kEnded = "it ended before it was up: exit status 1";
INSTANTIATE_TEST_SUITE_P(
    Table, LeftAloneTest,
    ::testing::Values(
        LeftAloneCase{"RolledBackAnHourAgo", {{hours(1), kEnded}}, "0.2.3", false, false},
        LeftAloneCase{"TheTrayTriesItAtOnce", {{hours(1), kEnded}}, "0.2.3", true, true},
        LeftAloneCase{"ADayLater", {{hours(25), kEnded}}, "0.2.3", false, true},
        LeftAloneCase{"ANewerOneIsOffered", {{hours(1), kEnded}}, "0.2.4", false, true},
        LeftAloneCase{"InterruptedOnce", {{hours(1), kInterrupted}}, "0.2.3", false, true},
        LeftAloneCase{"InterruptedTwice",
                      {{hours(2), kInterrupted}, {hours(1), kInterrupted}},
                      "0.2.3",
                      false,
                      false}),
    [](const auto& row) { return row.param.name; });

// A start that no restart handed over finds the note of an update whose watcher is gone.
class InterruptedUpdateTest : public UpdateRunTest {
 public:
  // Does a complete install first. RecordingApp starts nothing, so afterwards the new version lies
  // prepared beside the bundle with no process and no watcher behind it, and each test then writes
  // the note for a process of its choosing.
  void SetUp() override {
    UpdateRunTest::SetUp();
    publish_release("0.2.3");
    ASSERT_EQ(run().texts, std::vector<std::string>{"Updates: installed — restarting"});
    fresh_ = prepared();
    ASSERT_FALSE(fresh_.empty());
  }
  // The check guards the -1 that stands for "no child": kill(-1, SIGKILL) would reach every
  // process the caller may signal. Tests that have reaped their child set child_ back for the same
  // reason, and so that a reused id is not hit.
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Writes the note as the restart does, naming process `pid` started at `started`.
  void note_for(pid_t pid, std::uint64_t started) {
    // Preparing the plan is what writes the note. The plan is not carried out, so the descriptors
    // opened for the new program and its companion are closed here; left open in the test process,
    // they could make it look as if someone still held the update.
    auto plan = watched_restart(
        {bundle_, *linked_version(bundle_), fresh_, "0.2.3", log_dir_, pid, started});
    ASSERT_TRUE(plan) << plan.error().text;
    for (int fd : plan->keep_fds) ::close(fd);
    for (int fd : plan->companion->keep_fds) ::close(fd);
    ::close(plan->stderr_fd);
  }
  // A process that stands for the new version: it runs `program`.
  void start_child(const std::vector<std::string>& program) {
    // After the fork the child is replaced by `program`, found through PATH. argv points into the
    // strings of the vector, which stay valid until the exec, and must end with a null pointer.
    child_ = ::fork();
    if (child_ == 0) {
      std::vector<char*> argv;
      for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // Waits up to a second, 200 times 5 ms, for the start time to be readable, as 0 means that
    // there is none yet. note_for needs the true value to identify the process.
    for (int i = 0; i < 200 && start_time_of(child_) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // With WNOHANG, waitpid returns 0 while the child runs. Once it has ended, the call reaps it and
  // returns its id, so a killed child is not mistaken for a living zombie.
  bool child_alive() { return ::waitpid(child_, nullptr, WNOHANG) == 0; }

  // The state after an unfinished update was undone: the prepared folder and the note are gone,
  // the old version is in place, and the interruption stands in both the log and the record of
  // rollbacks. That record is what LeftAloneTest's interrupted rows depend on.
  void expect_cleaned_up() {
    EXPECT_FALSE(fs::exists(fresh_));
    EXPECT_FALSE(fs::exists(log_dir_ / kPendingFile));
    EXPECT_EQ(read_file(bundle_ / "old.txt"), "0.2.2");
    const std::string log = read_file(log_dir_ / kUpdateLogName);
    // Only the end is compared, because the log already holds the install's line and recovery is
    // called without the test's fixed clock.
    EXPECT_TRUE(
        log.ends_with("] update-interrupted: v0.2.3: its start was interrupted before it "
                      "was up\n"))
        << log;
    EXPECT_TRUE(read_file(log_dir_ / kRollbacksFile)
                    .ends_with(" 0.2.3 its start was interrupted before it was up\n"));
  }

  fs::path fresh_;
  pid_t child_ = -1;
};

TEST_F(InterruptedUpdateTest, AVersionThatEndedIsRemoved) {
  start_child({"true"});
  const pid_t gone = child_;
  // Read before the child is reaped: an ended process keeps its /proc entry, and with it the start
  // time, until waitpid takes it away.
  const std::uint64_t started = start_time_of(gone);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  child_ = -1;
  note_for(gone, started);
  recover_interrupted_update(log_dir_);
  expect_cleaned_up();
}

TEST_F(InterruptedUpdateTest, AVersionThatHangsIsEndedAndRemoved) {
  start_child({"sleep", "30"});
  note_for(child_, start_time_of(child_));
  recover_interrupted_update(log_dir_);
  int status = 0;
  // Blocks until the child is gone. The sleep would last 30 seconds and end normally, so the
  // signal checked below shows that recovery ended it.
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  expect_cleaned_up();
}

// Another process that got the id since: it is not touched.
TEST_F(InterruptedUpdateTest, AnotherProcessWithTheIdIsLeftAlone) {
  start_child({"sleep", "30"});
  // The id is that of a living process, but the start time is one tick off, as it would be if the
  // kernel had given the id to someone else. The update is still cleaned up; just the process is
  // spared.
  note_for(child_, start_time_of(child_) + 1);
  recover_interrupted_update(log_dir_);
  EXPECT_TRUE(child_alive());
  expect_cleaned_up();
}

TEST_F(InterruptedUpdateTest, AnUpdateStillWatchedIsLeftAlone) {
  start_child({"sleep", "30"});
  note_for(child_, start_time_of(child_));
  // Holds the lock on the new version's folder, as a watcher does while it works. The descriptor
  // must stay in a named variable until the end of the test; as a temporary it would release the
  // lock before recovery runs.
  const UniqueFd watching = lock_folder(fresh_);
  ASSERT_TRUE(watching);
  recover_interrupted_update(log_dir_);
  EXPECT_TRUE(child_alive());
  EXPECT_TRUE(fs::exists(fresh_ / "bin/quillmar_agent"));
  EXPECT_TRUE(fs::exists(log_dir_ / kPendingFile));
}

TEST_F(InterruptedUpdateTest, AVersionThatCameUpUnwatchedStays) {
  start_child({"sleep", "30"});
  note_for(child_, start_time_of(child_));
  // The link is moved to the new version while the note is still there, as when the watcher went
  // away after the version had come up. Recovery then takes the update for finished: it removes
  // the note and records no rollback.
  ASSERT_TRUE(point_bundle_at(bundle_, fresh_));
  recover_interrupted_update(log_dir_);
  EXPECT_TRUE(child_alive());
  EXPECT_EQ(read_file(bundle_ / "version.txt"), "0.2.3");
  EXPECT_FALSE(fs::exists(log_dir_ / kPendingFile));
  EXPECT_FALSE(fs::exists(log_dir_ / kRollbacksFile));
}

// Watched restarts with the real agent on both sides: the bundle holds the agent of this
// build, and so does the package. The run happens in a child process whose restart
// really execs the new program; the previous one, kept aside, watches it in its watcher
// role. Every program here gets private HOME and XDG folders and no display.
class WatchedRestartTest : public UpdateRunTest {
 public:
  void SetUp() override {
    UpdateRunTest::SetUp();
    // Replaces the script from the base class by the real agent, since after a rollback this very
    // file has to start, listen and answer.
    fs::copy_file(QUILLMAR_AGENT_BINARY, bundle_ / "bin/quillmar_agent",
                  fs::copy_options::overwrite_existing);
    for (const char* dir : {"home", "config", "run"}) fs::create_directories(tmp_ / dir);
    // The XDG rules ask for a runtime folder that only its owner can use.
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
  }
  // A watcher, or an agent started again after a rollback, is not a child of the test, so it is
  // found by its path and killed. Left running, it would hold port 47777 and disturb the next
  // test. Only child_ can be waited for.
  void TearDown() override {
    for (pid_t pid : agents()) ::kill(pid, SIGKILL);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  // A package of `program` as the agent (by default this build's), with `extra` files in
  // the bundle, signed for 0.2.3.
  void publish_agent(const std::vector<std::string>& extra,
                     const fs::path& program = QUILLMAR_AGENT_BINARY) {
    const fs::path src = tmp_ / "src-agent/quillmar-agent";
    fs::create_directories(src / "bin");
    fs::copy_file(program, src / "bin/quillmar_agent");
    write_file(src / "version.txt", "0.2.3");
    // The extra files are empty. Their names alone show afterwards whether the bundle path leads
    // to the new version.
    for (const std::string& name : extra) write_file(src / name, "");
    const fs::path package = tmp_ / "pkg-agent.tar.gz";
    // ASSERT leaves only this helper when it fails; the test that called it goes on with the
    // failure recorded.
    ASSERT_EQ(run_program({"tar", "-czf", package.string(), "-C", src.parent_path().string(),
                           "quillmar-agent"}),
              0);
    feed_.put("pkg-agent.tar.gz", read_file(package));
    publish_manifest(platforms_manifest("0.2.3", "linux-x86_64", feed_.url("pkg-agent.tar.gz"),
                                        sign(package.string(), key_)));
  }

  // A package of 0.2.3 whose bin/quillmar_agent is `program`, signed for 0.2.3.
  void publish_program(const std::string& program) {
    const fs::path src = tmp_ / "src-program/quillmar-agent";
    fs::create_directories(src / "bin");
    write_file(src / "bin/quillmar_agent", program);
    // Here the program is written from a string and so has no execute permission yet, unlike the
    // binary that publish_agent copies together with its mode.
    fs::permissions(src / "bin/quillmar_agent", fs::perms(0755));
    write_file(src / "version.txt", "0.2.3");
    const fs::path package = tmp_ / "pkg-program.tar.gz";
    ASSERT_EQ(run_program({"tar", "-czf", package.string(), "-C", src.parent_path().string(),
                           "quillmar-agent"}),
              0);
    feed_.put("pkg-program.tar.gz", read_file(package));
    publish_manifest(platforms_manifest("0.2.3", "linux-x86_64", feed_.url("pkg-program.tar.gz"),
                                        sign(package.string(), key_)));
  }

  // In a child: the private HOME and XDG folders, and no display.
  void set_private_env() const {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  // Runs the update in a child that restarts watched, as the agent does.
  void run_in_child() {
    UpdaterOptions o = options();
    // The child becomes the new version by exec and keeps its id, which is why tests can compare
    // child_ with the ids that agents() finds.
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      set_private_env();
      if (!stderr_file_.empty()) {
        // Opened for appending, as the new version and the watcher may both write to it. The copy
        // made by dup2 does not carry O_CLOEXEC, so standard error survives the exec while this
        // descriptor does not.
        const int fd =
            ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
      }
      {
        Runtime runtime(2, 2);
        runtime.start();
        std::promise<void> done;
        runtime.spawn(run_and_signal(runtime, std::make_shared<ExecApp>(), log_dir_,
                                     std::make_shared<test_support::RecordingMenuItem>(), o,
                                     parts(), &done));
        done.get_future().wait();
      }
      ::_exit(3);  // only reached when the restart did not exec
    }
  }

  // The agents running from a folder beside the bundle link (the restarted one, whichever
  // version; the kernel names them by their version folder).
  std::vector<pid_t> agents() const {
    // Looks through /proc for processes by the file they run, not by their parent, since a
    // restarted agent may not descend directly from the test.
    std::vector<pid_t> pids;
    const std::string beside = bundle_.parent_path().string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that has ended or belongs to someone else gives an error and an empty path,
      // which fails the test below instead of throwing.
      std::error_code ec;
      const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
      // The link in /proc names the resolved version folder, not the bundle link. A release that
      // is a script runs as its interpreter, so it does not count as an agent here even when it is
      // child_.
      if (exe.starts_with(beside) && exe.ends_with("/bin/quillmar_agent")) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }

  // Asks every 50 ms, 1200 times, and once more after the last pause, so a condition that comes
  // true during that pause still counts.
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {  // up to a minute
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  std::string log() const { return read_file(log_dir_ / kUpdateLogName); }

  pid_t child_ = -1;
  fs::path stderr_file_;  // the child's standard error, when set
};

const std::string kStatusReply = test_support::status_report(false);

TEST_F(WatchedRestartTest, ReleaseThatComesUpStaysAndNothingIsLeftAside) {
  publish_agent({});
  run_in_child();
  ASSERT_TRUE(wait_until([] { return test_support::port_accepts(47777); })) << log();
  EXPECT_EQ(WsClient().request(R"({"type":"Status"})"), kStatusReply);
  // Reported up: the previous bundle goes, and its watcher with it.
  EXPECT_TRUE(wait_until([&] { return beside() == std::vector<std::string>{"quillmar-agent"}; }));
  EXPECT_EQ(read_file(bundle_ / "version.txt"), "0.2.3");
  // Exactly one process, and with the id of the child: the new version took over the process that
  // ran the update, and the watcher has ended.
  EXPECT_EQ(agents(), std::vector<pid_t>{child_});
  // Only the first line is compared, since the new agent may log its own update run after it. On
  // an empty log, find gives npos, adding 1 wraps to 0, and the comparison fails with an empty
  // string.
  EXPECT_EQ(log().substr(0, log().find('\n') + 1),
            kLinePrefix + std::string("update-installed: v0.2.3, restarting\n"));
  EXPECT_EQ(log().find("rolled"), std::string::npos) << log();
}

// Another program holds the agent's port during the hand-over: the new version cannot
// listen, but that is no fault of its own. It says so instead of "up", the watcher keeps
// it, and nothing is rolled back.
TEST_F(WatchedRestartTest, APortHeldByAnotherProgramKeepsTheNewVersion) {
  // Close-on-exec matters here: a copy of this socket in the new program would keep the port taken
  // after the test closes its own.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47777);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  publish_agent({});
  // Must be set before run_in_child, which reads it in the child. The file gathers the messages of
  // both the new version and the watcher.
  stderr_file_ = tmp_ / "stderr.txt";
  run_in_child();
  const std::string kept =
      "quillmar-agent: update watcher: v0.2.3 is up, but another program "
      "holds its port\n";
  ASSERT_TRUE(wait_until([&] { return read_file(stderr_file_).find(kept) != std::string::npos; }))
      << read_file(stderr_file_);
  EXPECT_TRUE(wait_until([&] { return beside() == std::vector<std::string>{"quillmar-agent"}; }))
      << log();
  ::close(holder);
  EXPECT_EQ(read_file(bundle_ / "version.txt"), "0.2.3") << log();
  EXPECT_EQ(agents(), std::vector<pid_t>{child_});
  EXPECT_EQ(log().find("rolled"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(log_dir_ / kPendingFile));
  const std::string err = read_file(stderr_file_);
  EXPECT_NE(err.find("quillmar-agent: WS server error: Address already in use"), std::string::npos)
      << err;
}

TEST_F(WatchedRestartTest, ReleaseThatEndsAtStartIsRolledBack) {
  // A release whose program ends at once, with the agent's status for a failed start.
  const fs::path fails = tmp_ / "fails-at-start";
  // Ends before it can report anything, so the watcher has just the end of the process to go by.
  write_file(fails, "#!/bin/sh\nexit 101\n");
  fs::permissions(fails, fs::perms::owner_all);
  publish_agent({"new.txt"}, fails);
  run_in_child();
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  // The id is free for reuse after the wait, so it is forgotten here and TearDown does not wait
  // for it again.
  child_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;

  // The watcher puts the previous bundle back and starts it again.
  ASSERT_TRUE(wait_until([] { return test_support::port_accepts(47777); })) << log();
  EXPECT_EQ(WsClient().request(R"({"type":"Status"})"), kStatusReply);
  EXPECT_EQ(read_file(bundle_ / "old.txt"), "0.2.2");
  EXPECT_FALSE(fs::exists(bundle_ / "new.txt"));
  EXPECT_EQ(beside(), std::vector<std::string>{"quillmar-agent"});
  // The old version was started by the watcher under a new id that the test does not know, so the
  // agents are counted, not compared with child_.
  EXPECT_EQ(agents().size(), 1u);
  const std::string lines = log();
  EXPECT_TRUE(
      lines.starts_with(kLinePrefix + std::string("update-installed: v0.2.3, restarting\n")))
      << lines;
  // Reaped here at once, its exit status may be gone before the watcher looks.
  EXPECT_NE(lines.find("] update-rolled-back: v0.2.3: it ended before it was up"),
            std::string::npos)
      << lines;
}

// Releases that never come up, each a program of its own: the watcher puts the previous
// version back, and its line says why, from what the new program left on standard error
// or how it ended.
struct BrokenRelease {
  std::string name;
  std::function<std::string()> program;  // the bytes of bin/quillmar_agent
  std::string reason;                    // how the rollback line's reason starts
  std::string also;                      // and what else it holds
};

void PrintTo(const BrokenRelease& c, std::ostream* os) { *os << c.name; }

// This build's agent with its bytes changed at `at` (or every "from" changed to "to").
std::string patched_agent(const std::function<void(std::string&)>& patch) {
  // The change is made to a copy in memory, and the build's own binary stays as it is. A patch
  // must keep the length, because the ELF headers refer to positions in the file.
  std::string bytes = read_file(QUILLMAR_AGENT_BINARY);
  patch(bytes);
  return bytes;
}

class BrokenReleaseTest : public WatchedRestartTest,
                          public ::testing::WithParamInterface<BrokenRelease> {};

TEST_P(BrokenReleaseTest, IsRolledBackWithItsReason) {
  publish_program(GetParam().program());
  run_in_child();
  // The watcher puts the previous bundle back and starts it again.
  ASSERT_TRUE(wait_until([&] { return log().find("rolled-back") != std::string::npos; })) << log();
  ASSERT_TRUE(wait_until([] { return test_support::port_accepts(47777); })) << log();
  EXPECT_EQ(WsClient().request(R"({"type":"Status"})"), kStatusReply);
  EXPECT_EQ(read_file(bundle_ / "old.txt"), "0.2.2");
  EXPECT_FALSE(fs::exists(bundle_ / "version.txt"));
  EXPECT_TRUE(wait_until([&] { return beside() == std::vector<std::string>{"quillmar-agent"}; }));
  EXPECT_EQ(agents().size(), 1u);
  EXPECT_FALSE(fs::exists(log_dir_ / kPendingFile));
  const std::string lines = log();
  EXPECT_TRUE(
      lines.starts_with(kLinePrefix + std::string("update-installed: v0.2.3, restarting\n")))
      << lines;
  const std::string prefix = "] update-rolled-back: v0.2.3: " + GetParam().reason;
  const size_t at = lines.find(prefix);
  ASSERT_NE(at, std::string::npos) << lines;
  // Cut at the end of the line, so that `also` is looked for in the rollback's own line and not in
  // a later one. A row with an empty `also` passes this check without asking for more.
  const std::string line = lines.substr(at, lines.find('\n', at) - at);
  EXPECT_NE(line.find(GetParam().also), std::string::npos) << line;
  // Remembered, with its reason, so that the next start leaves it alone.
  EXPECT_NE(read_file(log_dir_ / kRollbacksFile).find(" 0.2.3 " + GetParam().reason),
            std::string::npos);
}

// The long-line row shows the limits in numbers: the program prints "bad", an escape sequence and
// 600 digits. The escape byte becomes a question mark, "bad?[1m" makes 7 characters, and 293 zeros
// fill the reason up to 300.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenReleaseTest,
    ::testing::Values(
        BrokenRelease{
            "ProgramThatSaysWhyAndExits",
            [] { return std::string("#!/bin/sh\necho 'no printer table' >&2\nexit 1\n"); },
            "it ended before it was up: no printer table", ""},
        // Only the last lines are kept, each cut short and without control bytes; the reason
        // is the first of them.
        BrokenRelease{"ProgramThatSaysMuch",
                      [] {
                        return std::string(
                            "#!/bin/sh\n"
                            "i=1; while [ $i -le 20 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n"
                            "exit 1\n");
                      },
                      "it ended before it was up: line 13\n", ""},
        BrokenRelease{
            "ProgramWithALongLine",
            [] { return std::string("#!/bin/sh\nprintf 'bad\\033[1m%0600d\\n' 0 >&2\nexit 1\n"); },
            "it ended before it was up: bad?[1m" + std::string(293, '0') + "\n", ""},
        BrokenRelease{"ProgramThatExitsSilently", [] { return std::string("#!/bin/sh\nexit 3\n"); },
                      "it ended before it was up (exit status 3)", ""},
        BrokenRelease{
            "ExecutableForAnotherCpu",
            [] {
              return patched_agent([](std::string& elf) {
                // The machine type is two bytes at offset 18, low byte first. The file remains a
                // readable ELF program, but the kernel refuses to run it, so the failure is
                // reported by the process that tried the exec and not by the new program.
                elf[18] = '\xB7';  // e_machine: AArch64
                elf[19] = '\0';
              });
            },
            "it ended before it was up: quillmar-agent: failed to restart: unable to run ",
            "/bin/quillmar_agent: Exec format error (os error 8)"},
        BrokenRelease{"MissingSharedLibrary",
                      [] {
                        return patched_agent([](std::string& elf) {
                          const std::string from = "libcups.so.2";
                          for (size_t at = elf.find(from); at != std::string::npos;
                               at = elf.find(from, at + 1)) {
                            // Only the last character changes, from 2 to 9, so the string keeps
                            // its length and every offset in the file holds. The program starts,
                            // but the loader finds no library of that name and ends it before
                            // main.
                            elf[at + from.size() - 1] = '9';
                          }
                        });
                      },
                      "it ended before it was up: ",
                      "error while loading shared libraries: libcups.so.9: cannot open shared "
                      "object file: No such file or directory"}),
    [](const auto& row) { return row.param.name; });

// The watcher killed, or every process of the session ended, at a random moment of the
// new version's start (seeded; QUILLMAR_FAULT_SEED replays a run): the next start from
// the bundle path, as at login, answers Status from a version the link names within a
// few seconds, the bundle is whole, and nothing of the update is left beside it. The
// release either comes up (a real agent) or hangs holding the port (a program of its
// own that accepts and drops every connection).
enum class Release { kGood, kHangs };
// Either the watcher alone is killed, and the new version goes on unwatched, or both processes are
// ended as at a logout.
enum class Ending { kWatcherKilled, kSessionEnded };
using InterruptedCase = std::tuple<Release, Ending, int>;

class InterruptedStartTest : public WatchedRestartTest,
                             public ::testing::WithParamInterface<InterruptedCase> {
 public:
  // What answers Status within a few seconds; nothing when no agent does.
  static std::optional<std::string> status_within(std::chrono::seconds time) {
    // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
      if (test_support::port_accepts(47777)) {
        // An accepted connection is no proof of an agent: the hanging release accepts and closes
        // at once, which makes the client throw. The loop then tries again until the time is up.
        try {
          return WsClient().request(R"({"type":"Status"})");
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The bundle path started as at login, with the private folders.
  void start_from_the_link() {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_private_env();
      // The path goes through the bundle link, so the link decides at this moment which version is
      // started.
      const std::string exe = (bundle_ / "bin/quillmar_agent").string();
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
    // Kept apart from child_ because these processes are children of the test too and have to be
    // reaped by it.
    starts_.push_back(pid);
  }
  void TearDown() override {
    // The base class first kills every agent, which may include those in starts_. They remain
    // zombies until the waitpid below, so their ids cannot have been reused when the loop signals
    // them again.
    WatchedRestartTest::TearDown();
    for (pid_t pid : starts_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<pid_t> starts_;
};

// Takes the agent's port and closes each connection without a word. It does not report that it is
// up and does not end either, so only the watcher or the next start can get rid of it.
constexpr char kHangingRelease[] =
    "#!/usr/bin/python3\n"
    "import socket\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 47777))\n"
    "s.listen()\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.close()\n";

TEST_P(InterruptedStartTest, TheNextStartRunsAVersionThatCameUp) {
  const auto [release, ending, trial] = GetParam();
  const char* given = std::getenv("QUILLMAR_FAULT_SEED");
  // The trial's number is added to the given or random seed, so the three trials differ. The value
  // printed on failure already includes it: a printed 42 is replayed by trial 0 of the same case
  // when the variable is set to 42.
  const unsigned seed = (given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device{}()) +
                        static_cast<unsigned>(trial);
  SCOPED_TRACE("QUILLMAR_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // The hanging one is silent for 30 s; the good one is up in a fraction of a second.
  std::uniform_int_distribution<int> delay_ms(0, release == Release::kHangs ? 1500 : 300);

  if (release == Release::kGood) {
    publish_agent({});
  } else {
    publish_program(kHangingRelease);
  }
  run_in_child();
  pid_t watcher = -1;
  // Any agent other than child_ is the watcher. With the hanging release child_ is not in the list
  // at all, because it runs as python.
  ASSERT_TRUE(wait_until([&] {
    for (pid_t pid : agents()) {
      if (pid != child_) watcher = pid;
    }
    // A good release may be up, and its watcher gone, before it is seen.
    return watcher > 0 || fs::exists(bundle_ / "version.txt");
  })) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
  if (ending == Ending::kWatcherKilled) {
    // Without a watcher the id is still -1, and kill(-1, ...) would signal every process within
    // reach, so both branches check it first.
    if (watcher > 0) ::kill(watcher, SIGKILL);
  } else {
    ::kill(child_, SIGTERM);
    if (watcher > 0) ::kill(watcher, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    // Reaped just above; TearDown must not wait for this id again.
    child_ = -1;
  }

  start_from_the_link();
  // If the hanging release still holds the port, the new start has to end it before it can listen,
  // so more time is allowed than a plain start takes.
  const auto status = status_within(std::chrono::seconds(10));
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, kStatusReply);
  // Whole: the old bundle or the new one, and every agent runs from the folder the link
  // names, a version that came up.
  const auto linked = linked_version(bundle_);
  ASSERT_TRUE(linked);
  // The two values must differ: exactly one of the files is there. Both would mean a mixture of
  // two versions, neither a broken bundle.
  EXPECT_NE(fs::exists(bundle_ / "old.txt"), fs::exists(bundle_ / "version.txt"));
  EXPECT_TRUE(fs::is_regular_file(bundle_ / "bin/quillmar_agent"));
  // A version that did not come up may not be the one in use, so for the hanging release the old
  // bundle is the only right answer. The good one may end either way, depending on the moment of
  // the interruption.
  if (release == Release::kHangs) {
    EXPECT_TRUE(fs::exists(bundle_ / "old.txt"));
  }
  // /proc gives the programs' paths with all links resolved, so the folder is resolved too before
  // the two are compared.
  const fs::path folder = fs::canonical(*linked);
  for (pid_t pid : agents()) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    EXPECT_TRUE(exe.string().starts_with(folder.string() + "/")) << exe;
  }
  // What the update left goes at once or with the first update run after the start.
  EXPECT_TRUE(wait_until([&] { return beside() == std::vector<std::string>{"quillmar-agent"}; }))
      << testing::PrintToString(beside());
  EXPECT_FALSE(fs::exists(log_dir_ / kPendingFile));
}

// Two releases, two endings and three trials give twelve cases, with names such as
// GoodWatcherKilled0 and HangsSessionEnded2.
INSTANTIATE_TEST_SUITE_P(
    Trials, InterruptedStartTest,
    ::testing::Combine(::testing::Values(Release::kGood, Release::kHangs),
                       ::testing::Values(Ending::kWatcherKilled, Ending::kSessionEnded),
                       ::testing::Range(0, 3)),
    [](const auto& row) {
      return std::string(std::get<0>(row.param) == Release::kGood ? "Good" : "Hangs") +
             (std::get<1>(row.param) == Ending::kWatcherKilled ? "WatcherKilled" : "SessionEnded") +
             std::to_string(std::get<2>(row.param));
    });

// The real agent's start-up run against its built-in feed address, served by a local
// feed that takes the request and never answers: Pair, Print and ListPrinters on another
// connection are answered meanwhile. The agent runs in its own mount namespace, where
// /etc/hosts sends the feed's host to 127.0.0.1 and the system trust store is the test CA.
TEST(AgentUpdateTest, SlowFeedHoldsUpNoPairOrPrint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Being root is not always enough, for instance in a container, so the test tries unshare once
  // before it relies on it.
  if (run_program({"unshare", "--mount", "true"}) != 0) GTEST_SKIP() << "no mount namespaces";
  // https://host[:port]/path
  const std::string endpoint = config::built_in().updater.endpoints.at(0);
  const size_t host_at = std::string("https://").size();
  const size_t path_at = endpoint.find('/', host_at);
  // Splits the address by hand. With host:8443/a.json after the scheme, the port becomes 8443, the
  // host loses its last five characters, and the path is a.json; without a colon the port stays
  // 443.
  std::string host = endpoint.substr(host_at, path_at - host_at);
  int port = 443;
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    port = std::stoi(host.substr(colon + 1));
    host.resize(colon);
  }
  // The leading slash is dropped because the feed takes its names without one.
  const std::string path = endpoint.substr(path_at + 1);
  // The feed must listen where the built-in address points.
  if (port_accepts(static_cast<unsigned short>(port))) {
    GTEST_SKIP() << "127.0.0.1:" << port << " is held by another program; the built-in feed "
                 << "address " << endpoint << " needs that port for this test";
  }

  TempDir tmp;
  auto cups = test_support::PrivateCups::start();
  ASSERT_TRUE(cups) << cups.error();
  ASSERT_TRUE((*cups)->add_queue("label", std::string("Label Printer"), true));
  // The agent uses its built-in address unchanged, so the feed must listen on that port and show a
  // certificate for that host name, or the connection would fail before it could hang.
  HttpsFeed feed(tmp / "feed", {.port = port, .dns_name = host});
  feed.stall(path, -1);

  write_file(tmp / "hosts", "127.0.0.1 " + host + "\n");
  const fs::path wrapper = tmp / "agent-in-namespace";
  // The inner shell gets the hosts file, the CA file and the agent as $1 to $3 and mounts the
  // first two over the system's own; the private namespace keeps this from the rest of the
  // machine. Each step ends in exec, so the agent has the process id that AgentProcess started and
  // is stopped by.
  write_file(wrapper,
             "#!/bin/sh\n"
             "exec unshare --mount --propagation private sh -c 'mount --bind \"$1\" /etc/hosts "
             "&& mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt && exec \"$3\"' sh " +
                 (tmp / "hosts").string() + " " + feed.ca_file().string() + " " +
                 QUILLMAR_AGENT_BINARY + "\n");
  ::chmod(wrapper.c_str(), 0755);

  AgentProcess agent(tmp / "home",
                     {{"CUPS_SERVER", (*cups)->server()}, {"TMPDIR", (tmp / "print").string()}});
  agent.set_binary(wrapper);
  fs::create_directories(tmp / "print");
  fs::create_directories(agent.data_dir());
  // The pairing code is fixed in advance, so that the test can pair with a code it knows.
  write_file(agent.data_dir() / "pairing.json", R"({"code":"135790","paired":true})");
  agent.start();
  // From here on the update run is known to be waiting for its answer. Requests sent earlier might
  // be served before the run had even begun, and would prove nothing.
  ASSERT_TRUE(feed.wait_for_requests(1, std::chrono::seconds(10))) << agent.stderr_text();

  WsClient ws;
  const std::string token = token_of(ws.request(R"({"type":"Pair","code":"135790"})"));
  ASSERT_FALSE(token.empty());
  const std::string printers =
      ws.request(R"({"type":"ListPrinters","session_token":")" + token + "\"}");
  EXPECT_TRUE(printers.starts_with(R"({"type":"Printers","names":[)")) << printers;
  EXPECT_NE(printers.find(R"("Label Printer")"), std::string::npos) << printers;
  // Taken before printing, so that the wait below finds the job this request makes and not an
  // earlier one.
  const int before = (*cups)->last_job_id();
  EXPECT_EQ(ws.request(R"({"type":"Print","job_id":"j1","format":"pdf","data_base64":")" +
                       test_support::encode_base64("%PDF-1.4 label") + R"(","session_token":")" +
                       token + "\"}"),
            R"({"type":"Printed","job_id":"j1"})");
  auto job = (*cups)->wait_for_job_after(before);
  ASSERT_TRUE(job);
  // The reply alone would show only that the agent accepted the request; the bytes at the
  // scheduler show that the document was really decoded and handed on.
  EXPECT_EQ(job->bytes, "%PDF-1.4 label");

  // All of that while the update run still waited for the feed.
  EXPECT_EQ(feed.requests().size(), 1u);
  // A finished run, successful or not, would have written its line by now. The missing file shows
  // that the run was under way during all of the replies.
  EXPECT_FALSE(fs::exists(agent.data_dir() / kUpdateLogName));
  // The update run is still stuck on the feed at this moment, so an exit status of 0 also shows
  // that a hanging run does not keep the agent from ending in order.
  int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quillmar::updates
