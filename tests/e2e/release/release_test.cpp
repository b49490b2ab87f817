// A release as it is published and installed. scripts/release builds two versions signed
// with a key pair made by minisign now (the agent trusts the .pub beside the secret key),
// whose updater asks a local HTTPS feed and trusts its test CA (test releases: the web
// host stays the placeholder); install.sh installs the first into a private home; started
// again as at login, the installed agent finds the second on the feed, installs it over
// itself and restarts from the same place. Both builds share one build folder (and ccache when
// there is one), so the second compiles only what the version touches.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "config/built_in.h"
#include "shell/autostart.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/https_feed.h"
#include "support/minisign_tool.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/user_install.h"
#include "support/ws_client.h"
#include "updates/manifest.h"
#include "updates/update_log.h"
#include "updates/updater.h"

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

const std::string kId = config::built_in().identifier;
const std::string kName = config::kProductName;
const std::string kArch(updates::build_arch());

std::string package_name(const std::string& version) {
  return "quillmar-agent-" + version + "-linux-" + kArch + ".tar.gz";
}

std::string status_reply(const std::string& version) {
  return R"({"type":"StatusReport","paired":false,"version":")" + version + "\"}";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The update log without its "[seconds] " stamps.
std::vector<std::string> update_events(const fs::path& log) {
  std::vector<std::string> events;
  for (const std::string& line : lines_of(read_file(log))) {
    events.push_back(line.substr(line.find("] ") + 2));
  }
  return events;
}

bool wait_for_events(const fs::path& log, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (update_events(log).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ReleaseTest : public ::testing::Test {
 protected:
  // scripts/release VERSION into tmp/<version>; asserts that it succeeded.
  fs::path release(const std::string& version) {
    fs::path out = tmp_ / version;
    std::vector<std::string> argv = {
        std::string(QUILLMAR_SOURCE_DIR) + "/scripts/release", version, "--key",
        key_.secret_file.string(), "--url", base_url_, "--out", out.string(), "--test-release",
        "-DQUILLMAR_APP_ID=" + kId, "-DQUILLMAR_UPDATE_ENDPOINT=" + feed_.url("latest.json"),
        "-DQUILLMAR_UPDATE_CA_FILE=" + feed_.ca_file().string(),
        // The one optimised build the tests make: a warning
        // only the optimiser finds fails here.
        "-DQUILLMAR_WERROR=ON"};
    if (run_program({"sh", "-c", "command -v ccache"}) == 0) {
      argv.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
    }
    ScopedEnv build_dir("QUILLMAR_RELEASE_BUILD_DIR",
                        std::string(QUILLMAR_BINARY_DIR) + "/release-test-build");
    std::string output;
    EXPECT_EQ(run_program(argv, &output), 0) << output;
    // The trust settings are printed, the key the pair's, and a test release says so.
    EXPECT_NE(output.find("scripts/release: QUILLMAR_UPDATE_PUBKEY=" + key_.public_base64() + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("scripts/release: a test release, with placeholder settings: "
                          "QUILLMAR_WEB_HOST="),
              std::string::npos)
        << output;
    return out;
  }

  // Serves a release's package and manifest as the feed's newest.
  void publish(const fs::path& out, const std::string& version) {
    feed_.put(package_name(version), read_file(out / package_name(version)));
    feed_.put("latest.json", read_file(out / "latest.json"));
  }

  // The entries name the program through the bundle link (the folders above it
  // canonical), which outlives every version folder an update replaces.
  void expect_entries_point_at_the_install() {
    const fs::path exe =
        fs::canonical(user_.bundle().parent_path()) / "quillmar-agent/bin/quillmar_agent";
    EXPECT_EQ(desktop_exec(read_file(user_.desktop_entry(kId))),
              std::vector<std::string>{exe.string()});
    EXPECT_EQ(read_file(user_.autostart_entry(kName)), shell::autostart_entry(kName, exe, {}));
  }

  // A release of `version` made from `base`'s package with its program replaced by
  // `program` (given the original's bytes), signed as scripts/release signs; published as
  // the feed's newest.
  void publish_changed(const fs::path& base, const std::string& base_version,
                       const std::string& version,
                       const std::function<std::string(std::string)>& program) {
    const fs::path dir = tmp_ / ("changed-" + version);
    fs::create_directories(dir);
    ASSERT_EQ(run_program({"tar", "-xzf", (base / package_name(base_version)).string(), "-C",
                           dir.string()}),
              0);
    const fs::path exe = dir / "quillmar-agent/bin/quillmar_agent";
    write_file(exe, program(read_file(exe)));
    fs::permissions(exe, fs::perms(0755));
    const fs::path package = tmp_ / package_name(version);
    ASSERT_EQ(run_program({"tar", "-czf", package.string(), "-C", dir.string(), "quillmar-agent"}),
              0);
    const std::string signature =
        minisign_sign(key_, package,
                      {.trusted_comment = "file:" + package_name(version) + " version:" + version});
    feed_.put(package_name(version), read_file(package));
    feed_.put("latest.json", R"({"version":")" + version + R"(","platforms":{"linux-)" + kArch +
                                 R"(":{"url":")" + base_url_ + package_name(version) +
                                 R"(","signature":")" + encode_base64(signature) + R"("}}})");
  }

  // The agent started as at login, from the autostart entry's Exec line.
  std::unique_ptr<AgentProcess> start_at_login() {
    const std::vector<std::string> login = desktop_exec(read_file(user_.autostart_entry(kName)));
    EXPECT_EQ(login.size(), 1u);
    auto agent = std::make_unique<AgentProcess>(user_.home());
    agent->set_binary(login.front());
    if (::geteuid() == 0) agent->set_user(UserInstall::kUid);
    return agent;
  }

  TempDir tmp_;
  HttpsFeed feed_{tmp_ / "feed"};
  MinisignKey key_ = make_minisign_key(tmp_.path(), "release");
  std::string base_url_ = feed_.url("");  // with a trailing slash, which the script drops
  UserInstall user_{tmp_ / "home"};
};

TEST_F(ReleaseTest, InstalledReleaseUpdatesItselfFromTheFeedAndRestartsInPlace) {
  const fs::path first = release("1.0.0");
  ASSERT_FALSE(HasFailure());
  const std::string package = package_name("1.0.0");

  // What scripts/release writes.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(first)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files, (std::vector<std::string>{"latest.json", package, package + ".minisig"}));
  EXPECT_EQ(run_program({"minisign", "-V", "-q", "-p", key_.public_file.string(), "-m",
                         (first / package).string()}),
            0);
  std::string listing;
  ASSERT_EQ(run_program({"tar", "-tzf", (first / package).string()}, &listing), 0);
  const std::vector<std::string> entries = lines_of(listing);
  for (const std::string& entry : entries) {
    EXPECT_TRUE(entry.starts_with("quillmar-agent/")) << entry;
  }
  for (const char* file : {"quillmar-agent/install.sh", "quillmar-agent/quillmar-agent.bundle",
                           "quillmar-agent/bin/quillmar_agent"}) {
    EXPECT_NE(std::ranges::find(entries, file), entries.end()) << file;
  }
  // The package's desktop entry names the program, not the folder the script assembled the
  // bundle in; install.sh writes the installed path.
  std::string entry;
  ASSERT_EQ(run_program({"tar", "-xzOf", (first / package).string(),
                         "quillmar-agent/share/applications/" + kId + ".desktop"},
                        &entry),
            0);
  EXPECT_EQ(desktop_exec(entry), std::vector<std::string>{"quillmar_agent"}) << entry;
  EXPECT_NE(entry.find("\nTryExec=quillmar_agent\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + kId + "\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find(first.string()), std::string::npos) << entry;
  auto manifest = updates::read_manifest(read_file(first / "latest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->version.to_string(), "1.0.0");
  EXPECT_TRUE(manifest->pub_date.has_value());
  using Platforms = std::vector<std::pair<std::string, updates::PlatformEntry>>;
  EXPECT_EQ(manifest->platforms,
            (Platforms{{"linux-" + kArch,
                        {base_url_ + package, test_support::encode_base64(
                                                  read_file(first / (package + ".minisig")))}}}));

  // Installed from the unpacked package while the feed offers that same version. The
  // installed agent runs as UserInstall's own user: it reads the package and the feed's CA
  // from here.
  fs::permissions(tmp_.path(), fs::perms::others_exec, fs::perm_options::add);
  publish(first, "1.0.0");
  fs::create_directories(tmp_ / "unpacked");
  ASSERT_EQ(
      run_program({"tar", "-xzf", (first / package).string(), "-C", (tmp_ / "unpacked").string()}),
      0);
  std::string output;
  ASSERT_EQ(user_.run({(tmp_ / "unpacked/quillmar-agent/install.sh").string()}, &output), 0)
      << output;
  ASSERT_GT(user_.wait_for_agent(), 0);
  const fs::path log = user_.data_dir(kId) / updates::kUpdateLogName;
  ASSERT_TRUE(wait_for_events(log, 1));
  EXPECT_EQ(update_events(log),
            std::vector<std::string>{"update-check-succeeded: already up to date"});
  EXPECT_EQ(WsClient().request(R"({"type":"Status"})"), status_reply("1.0.0"));
  user_.stop_agents();

  // A newer release appears; the agent starts as at login and updates itself.
  const fs::path second = release("1.1.0");
  ASSERT_FALSE(HasFailure());
  publish(second, "1.1.0");
  const std::vector<std::string> login = desktop_exec(read_file(user_.autostart_entry(kName)));
  ASSERT_EQ(login.size(), 1u);
  AgentProcess agent(user_.home());
  agent.set_binary(login.front());
  if (::geteuid() == 0) agent.set_user(UserInstall::kUid);
  agent.start();
  ASSERT_TRUE(wait_for_events(log, 3)) << agent.stderr_text();
  EXPECT_EQ(update_events(log), (std::vector<std::string>{
                                    "update-check-succeeded: already up to date",
                                    "update-installed: v1.1.0, restarting",
                                    "update-check-succeeded: already up to date",
                                }));
  EXPECT_EQ(feed_.requests().back(),
            "/latest.json\tapplication/json\tquillmar-agent-updater/1.1.0");
  ASSERT_GT(user_.wait_for_agent(), 0);
  // The same process, now running the new program from the version folder the bundle
  // link names; the previous version's folder is gone.
  EXPECT_EQ(user_.agents(), std::vector<pid_t>{agent.pid()});
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agent.pid()) + "/exe"),
            fs::canonical(user_.executable()));
  const fs::path version = fs::read_symlink(user_.bundle());
  EXPECT_TRUE(version.string().starts_with(".quillmar-agent.ver-")) << version;
  EXPECT_EQ(WsClient().request(R"({"type":"Status"})"), status_reply("1.1.0"));
  EXPECT_EQ(read_file(user_.bundle() / "quillmar-agent.bundle"), kId + "\n");
  // The previous version watched the restart from its own folder and removes it once the
  // new one has said it is up.
  std::vector<std::string> beside;
  for (int i = 0; i < 200; ++i) {
    beside.clear();
    for (const auto& e : fs::directory_iterator(user_.bundle().parent_path())) {
      if (e.path().filename() != version) beside.push_back(e.path().filename());
    }
    if (beside.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(beside, std::vector<std::string>{"quillmar-agent"});
  expect_entries_point_at_the_install();

  // The new bundle's own script removes it.
  ASSERT_EQ(user_.run({(user_.bundle() / "install.sh").string(), "--uninstall"}, &output), 0)
      << output;
  EXPECT_TRUE(agent.wait_for_exit(std::chrono::seconds(5)));
  // Only the script stays, so that the same command with --purge removes the data.
  EXPECT_FALSE(fs::exists(user_.executable()));
  EXPECT_TRUE(fs::is_regular_file(user_.bundle() / "install.sh"));
  EXPECT_FALSE(fs::exists(user_.autostart_entry(kName)));
  EXPECT_TRUE(fs::exists(log));
}

// What scripts/release refuses, each before it builds anything: a key without its public
// half or with another's, a public key given that is not the pair's, and (but for a test
// release) the defaults' placeholder host names.
TEST(ReleaseRefusals, KeysThatAreNoPairAndPlaceholdersStopItBeforeTheBuild) {
  TempDir tmp;
  const MinisignKey key = make_minisign_key(tmp.path(), "release");
  const MinisignKey other = make_minisign_key(tmp.path(), "other");
  fs::create_directories(tmp / "lone");
  fs::copy_file(key.secret_file, tmp / "lone/alone.key");
  const std::string real_host = "-DQUILLMAR_WEB_HOST=labels.example.com";
  const std::string real_feed =
      "-DQUILLMAR_UPDATE_ENDPOINT=https://updates.example.com/latest.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"no public key beside the secret one",
       {"--key", (tmp / "lone/alone.key").string(), real_host, real_feed},
       "no public key beside " + (tmp / "lone/alone.key").string()},
      {"a public key of another pair",
       {"--key", key.secret_file.string(), "--pub", other.public_file.string(), real_host,
        real_feed},
       "are not a pair"},
      {"a built-in key that is not the pair's",
       {"--key", key.secret_file.string(), "-DQUILLMAR_UPDATE_PUBKEY=" + other.public_base64(),
        real_host, real_feed},
       "-DQUILLMAR_UPDATE_PUBKEY is not the base64 of " + key.public_file.string()},
      {"the placeholder web host and endpoint",
       {"--key", key.secret_file.string()},
       "refusing to release with placeholder settings: QUILLMAR_WEB_HOST=quillmar.example "
       "QUILLMAR_UPDATE_ENDPOINT=https://updates.quillmar.example/latest.json; "},
      {"the placeholder endpoint alone",
       {"--key", key.secret_file.string(), real_host},
       "placeholder settings: QUILLMAR_UPDATE_ENDPOINT=https://updates.quillmar.example/"},
      {"the placeholder web host alone",
       {"--key", key.secret_file.string(), real_feed},
       "placeholder settings: QUILLMAR_WEB_HOST=quillmar.example;"},
  };
  const fs::path build = tmp / "build";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {std::string(QUILLMAR_SOURCE_DIR) + "/scripts/release",
                                     "9.9.1",
                                     "--url",
                                     "https://updates.example.com/agent",
                                     "--out",
                                     (tmp / "out").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ScopedEnv build_dir("QUILLMAR_RELEASE_BUILD_DIR", build.string());
    std::string output;
    EXPECT_EQ(run_program(argv, &output), 1) << output;
    EXPECT_TRUE(output.starts_with("scripts/release: ")) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(build)) << "it built";
    EXPECT_FALSE(fs::exists(tmp / "out")) << output;
  }
}

// What answers Status within a few seconds; nothing when no agent does.
std::optional<std::string> status_within(std::chrono::seconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(47777)) {
      try {
        return WsClient().request(R"({"type":"Status"})");
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// A program that holds the agent's port and never comes up: it accepts and drops every
// connection.
constexpr char kHangingProgram[] =
    "#!/usr/bin/python3\n"
    "import socket\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 47777))\n"
    "s.listen()\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.close()\n";

// Releases that do not come up, installed from the feed by a release installed by
// install.sh and started as at login. A release that hangs holding the port, with its
// watcher killed, or every process of the session ended, at a seeded random moment of its
// start (QUILLMAR_FAULT_SEED replays a run): the next start from the autostart entry
// answers Status with the version that came up, within seconds, from a whole bundle. A
// release missing a shared library is rolled back with the loader's words, not installed
// again at the next start, and a newer one, built for another CPU, is installed and rolled
// back with "Exec format error".
TEST_F(ReleaseTest, ReleasesThatDoNotComeUpLeaveTheVersionThatCameUp) {
  const fs::path first = release("1.0.0");
  ASSERT_FALSE(HasFailure());
  fs::permissions(tmp_.path(), fs::perms::others_exec, fs::perm_options::add);
  publish(first, "1.0.0");
  fs::create_directories(tmp_ / "unpacked");
  ASSERT_EQ(run_program({"tar", "-xzf", (first / package_name("1.0.0")).string(), "-C",
                         (tmp_ / "unpacked").string()}),
            0);
  std::string output;
  ASSERT_EQ(user_.run({(tmp_ / "unpacked/quillmar-agent/install.sh").string()}, &output), 0)
      << output;
  ASSERT_GT(user_.wait_for_agent(), 0);
  user_.stop_agents();
  const fs::path data = user_.data_dir(kId);
  const fs::path log = data / updates::kUpdateLogName;

  const char* given = std::getenv("QUILLMAR_FAULT_SEED");
  const unsigned seed = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                        : std::random_device{}();
  SCOPED_TRACE("QUILLMAR_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  for (int trial = 0; trial < 4; ++trial) {
    const bool session_ends = trial % 2 == 1;
    SCOPED_TRACE(std::string(session_ends ? "session ended" : "watcher killed") + ", trial " +
                 std::to_string(trial));
    fs::remove(data / "rolled-back.txt");
    publish_changed(first, "1.0.0", "1.1.0", [](std::string) { return kHangingProgram; });
    auto agent = start_at_login();
    agent->start();
    // The watcher is the version that came up, running beside its successor.
    pid_t watcher = -1;
    for (int i = 0; i < 400 && watcher < 0; ++i) {
      for (pid_t pid : user_.agents()) {
        if (pid != agent->pid()) watcher = pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GT(watcher, 0) << read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    if (session_ends) {
      ::kill(watcher, SIGTERM);
      ::kill(agent->pid(), SIGTERM);
      EXPECT_TRUE(agent->wait_for_exit(std::chrono::seconds(5)));
    } else {
      ::kill(watcher, SIGKILL);
    }
    publish(first, "1.0.0");  // offered nothing newer, the next start stays
    auto next = start_at_login();
    next->start("quillmar-agent: ");
    const auto status = status_within(std::chrono::seconds(10));
    ASSERT_TRUE(status) << read_file(log);
    EXPECT_EQ(*status, status_reply("1.0.0"));
    EXPECT_EQ(read_file(user_.bundle() / "quillmar-agent.bundle"), kId + "\n");
    EXPECT_TRUE(fs::read_symlink(user_.bundle()).string().starts_with(".quillmar-agent.ver-"));
    EXPECT_NE(read_file(log).find("update-interrupted: v1.1.0: its start was interrupted"),
              std::string::npos)
        << read_file(log);
    user_.stop_agents();
    EXPECT_TRUE(user_.wait_for_no_agent());
  }

  // Rolled back with the loader's words, and left alone at the next start.
  publish_changed(first, "1.0.0", "1.1.0", [](std::string elf) {
    const std::string from = "libcups.so.2";
    for (size_t at = elf.find(from); at != std::string::npos; at = elf.find(from, at + 1)) {
      elf[at + from.size() - 1] = '9';
    }
    return elf;
  });
  fs::remove(data / "rolled-back.txt");
  const size_t before = update_events(log).size();
  {
    auto agent = start_at_login();
    agent->start();
    ASSERT_TRUE(wait_for_events(log, before + 3)) << read_file(log);
    const std::vector<std::string> events = update_events(log);
    EXPECT_EQ(events[before], "update-installed: v1.1.0, restarting");
    EXPECT_TRUE(
        events[before + 1].starts_with("update-rolled-back: v1.1.0: it ended before it "
                                       "was up: "))
        << events[before + 1];
    EXPECT_NE(events[before + 1].find("error while loading shared libraries: libcups.so.9: "
                                      "cannot open shared object file"),
              std::string::npos)
        << events[before + 1];
    EXPECT_EQ(status_within(std::chrono::seconds(10)), status_reply("1.0.0"));
    user_.stop_agents();
  }
  {
    auto agent = start_at_login();
    agent->start();
    ASSERT_TRUE(wait_for_events(log, before + 4)) << read_file(log);
    EXPECT_EQ(update_events(log)[before + 3],
              "update-check-succeeded: v1.1.0 was rolled back, not installed again");
    user_.stop_agents();
  }
  // A newer one is installed; built for another CPU, it cannot even be started.
  publish_changed(first, "1.0.0", "1.2.0", [](std::string elf) {
    elf[18] = '\xB7';  // e_machine: AArch64
    elf[19] = '\0';
    return elf;
  });
  {
    auto agent = start_at_login();
    agent->start();
    ASSERT_TRUE(wait_for_events(log, before + 6)) << read_file(log);
    const std::vector<std::string> events = update_events(log);
    EXPECT_EQ(events[before + 4], "update-installed: v1.2.0, restarting");
    EXPECT_TRUE(
        events[before + 5].starts_with("update-rolled-back: v1.2.0: it ended before it "
                                       "was up: "))
        << events[before + 5];
    EXPECT_TRUE(events[before + 5].ends_with("Exec format error (os error 8)"))
        << events[before + 5];
    EXPECT_EQ(status_within(std::chrono::seconds(10)), status_reply("1.0.0"));
    user_.stop_agents();
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(user_.bundle().parent_path())) {
    if (e.path().filename() != fs::read_symlink(user_.bundle()))
      beside.push_back(e.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"quillmar-agent"});
}

}  // namespace
}  // namespace quillmar::test_support
