// Faults from outside, at random moments: the agent killed (SIGKILL) around Pair and in the
// middle of large Prints, the scheduler killed in the middle of a transfer, and full disks
// under the data folder and TMPDIR. Whatever the moment, the pairing file is the old state
// or the new one, no cut-off document reaches a printer, and once the next start and its
// sweep have run nothing of the agent's is left.
//
// The trials are few, bounded and seeded: the seed is printed, and QUILLMAR_FAULT_SEED
// replays a run.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::encode_base64;
using test_support::PrivateCups;
using test_support::read_whole_file;

const std::string kUnpaired = R"({"code":"135790","paired":false})";
const std::string kPaired = R"({"code":"135790","paired":true})";
constexpr char kPairRequest[] = R"({"type":"Pair","code":"135790"})";

std::string print_request(const std::string& token, const std::string& data_base64) {
  return R"({"type":"Print","job_id":"j","format":"pdf","data_base64":")" + data_base64 +
         R"(","session_token":")" + token + "\"}";
}

// A document of `size` bytes that says which trial sent it.
std::string document_for(int trial, std::size_t size) {
  std::string document = "%PDF-1.4\n% trial " + std::to_string(trial) + "\n";
  document.reserve(size);
  for (std::size_t i = document.size(); i < size; ++i) {
    document.push_back(static_cast<char>((i * 131 + static_cast<std::size_t>(trial)) & 0xff));
  }
  document.resize(size);
  return document;
}

// Seeded from QUILLMAR_FAULT_SEED, or afresh; the seed is printed so a failure can be
// replayed.
std::mt19937 seeded_generator(const char* test) {
  const char* given = std::getenv("QUILLMAR_FAULT_SEED");
  const unsigned seed = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                        : std::random_device{}();
  std::cout << "[ SEED     ] " << test << ": QUILLMAR_FAULT_SEED=" << seed << "\n";
  return std::mt19937(seed);
}

std::chrono::microseconds uniform_delay(std::mt19937& random, std::chrono::microseconds most) {
  return std::chrono::microseconds(
      std::uniform_int_distribution<std::int64_t>(0, most.count())(random));
}

// SIGKILL, then reaps it.
void kill_agent(AgentProcess& agent) {
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  ASSERT_TRUE(agent.wait_for_exit(10s).has_value());
}

// The names in dir that a killed write of the pairing file leaves: pairing.json.XXXXXX.
std::set<std::string> pairing_temporaries(const fs::path& dir) {
  std::set<std::string> out;
  for (const std::string& name : names_in(dir)) {
    if (name.starts_with("pairing.json.")) out.insert(name);
  }
  return out;
}

// The names in dir but the logs: the update log, which every start may write, and the
// job log, which every print does.
std::set<std::string> names_but_the_logs(const fs::path& dir) {
  std::set<std::string> out = names_in(dir);
  out.erase("update-log.txt");
  out.erase("jobs.txt");
  return out;
}

// Waits until a submission file or FIFO shows in dir: the document is on its way to the
// scheduler. False after the timeout.
bool wait_for_submission(const fs::path& dir, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const std::string& name : names_in(dir)) {
      if (name.starts_with("quillmar-submit-")) return true;
    }
    std::this_thread::sleep_for(200us);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Sets every entry's own times to two hours ago: what the agent left reads as stale to the
// real sweep of the next start, as it would after a long enough wait.
void age_entries(const fs::path& dir) {
  const timespec old{::time(nullptr) - 7200, 0};
  const timespec times[2] = {old, old};
  for (const std::string& name : names_in(dir)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateCups::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    cups_ = std::move(*started);
    ASSERT_TRUE(cups_->add_queue("label", std::string("Label Printer"), true).has_value());
    fs::create_directories(tmp_.path());
  }

  void TearDown() override {
    if (agent_ && agent_->running()) agent_->stop();
    agent_.reset();
    cups_.reset();
  }

  fs::path tmpdir() const { return tmp_.path(); }

  // A fresh agent process on the same home, TMPDIR and scheduler; started.
  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(
        home_.path(), std::map<std::string, std::string>{{"CUPS_SERVER", cups_->server()},
                                                         {"TMPDIR", tmpdir().string()}});
    agent_->start();
  }

  fs::path data_dir() const { return AgentProcess(home_.path()).data_dir(); }

  // Waits until the scheduler has no job left to print; false after the timeout.
  bool wait_until_scheduler_idle(std::chrono::seconds timeout = 30s) {
    const ScopedEnv server("CUPS_SERVER", cups_->server());
    cupsSetServer(cups_->server().c_str());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      cups_job_t* jobs = nullptr;
      const int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
      cupsFreeJobs(active, jobs);
      if (active == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Every job the printer received after job `after` is one of the documents, whole.
  void expect_only_whole_documents(int after, const std::set<std::string>& documents) {
    ASSERT_TRUE(wait_until_scheduler_idle());
    for (const auto& job : cups_->captured()) {
      if (job.job_id <= after) continue;
      EXPECT_TRUE(documents.contains(job.bytes))
          << "job " << job.job_id << ": a cut-off or unknown document of " << job.bytes.size()
          << " bytes";
    }
  }

  // How long one Print of document takes, send to reply, on a fresh connection; it must
  // print. Kills are spread over this span.
  std::chrono::microseconds time_one_print(const std::string& document) {
    WsClient ws;
    const std::string token = token_of(ws.request(kPairRequest));
    const std::string request = print_request(token, encode_base64(document));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ws.request(request), R"({"type":"Printed","job_id":"j"})");
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  }

  std::unique_ptr<PrivateCups> cups_;
  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
};

// Connections pair over and over (each Pair rewrites the pairing file) when the agent is
// killed. Each trial starts from the unpaired state on disk, so a kill may land before,
// inside or after the first rewrite.
TEST_F(FaultTest, AgentKilledAroundPairLeavesTheOldOrTheNewPairingFile) {
  auto random = seeded_generator("AgentKilledAroundPair");
  constexpr int kTrials = 12, kConnections = 3, kMostPairsEach = 2000;
  fs::create_directories(data_dir());
  write_file(data_dir() / "pairing.json", kUnpaired);
  int left_temporaries = 0, paired_on_disk = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    start_agent();
    // The start has removed what the previous kill left.
    ASSERT_EQ(pairing_temporaries(data_dir()), std::set<std::string>{});

    std::atomic<int> pairs{0};
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&pairs] {
        try {
          WsClient ws;
          for (int i = 0; i < kMostPairsEach; ++i) {
            if (token_of(ws.request(kPairRequest)).empty()) return;
            ++pairs;
          }
        } catch (const std::exception&) {
          // The agent is gone.
        }
      });
    }
    std::this_thread::sleep_for(uniform_delay(random, 25ms));
    kill_agent(*agent_);
    clients.clear();

    const std::string stored = read_file(data_dir() / "pairing.json");
    ASSERT_TRUE(stored == kUnpaired || stored == kPaired) << stored;
    paired_on_disk += stored == kPaired;
    left_temporaries += !pairing_temporaries(data_dir()).empty();
    write_file(data_dir() / "pairing.json", kUnpaired);
  }
  std::cout << "[ TRIALS   ] " << kTrials << " kills; " << paired_on_disk
            << " after the paired state was stored; " << left_temporaries
            << " left a temporary pairing file\n";

  start_agent();
  EXPECT_EQ(names_but_the_logs(data_dir()), std::set<std::string>{"pairing.json"});
  WsClient ws;
  EXPECT_FALSE(token_of(ws.request(kPairRequest)).empty());
  EXPECT_EQ(read_file(data_dir() / "pairing.json"), kPaired);
}

// Large Prints, through a file (under the 1 MiB pipe) and through a FIFO (over it), with
// the agent killed at a random moment of the transfer.
TEST_F(FaultTest, AgentKilledDuringLargePrintsPrintsNothingCutOffAndLeavesNothingOnceSwept) {
  auto random = seeded_generator("AgentKilledDuringLargePrints");
  const std::size_t sizes[] = {900u << 10, 6u << 20};
  constexpr int kTrials = 8;
  fs::create_directories(data_dir());
  write_file(data_dir() / "pairing.json", kPaired);

  start_agent();
  std::map<std::size_t, std::chrono::microseconds> span;
  std::set<std::string> documents;
  for (std::size_t size : sizes) {
    documents.insert(document_for(-1, size));
    span[size] = time_one_print(document_for(-1, size));
  }
  agent_->stop();

  const int before = cups_->last_job_id();
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::size_t size = sizes[trial % 2];
    const std::string document = document_for(trial, size);
    documents.insert(document);
    const std::string payload = encode_base64(document);
    start_agent();
    {
      WsClient ws;
      const std::string token = token_of(ws.request(kPairRequest));
      ASSERT_FALSE(token.empty());
      ws.send(print_request(token, payload));
      // Anywhere from the request's arrival to a little past the usual reply.
      std::this_thread::sleep_for(uniform_delay(random, span[size] * 3 / 2));
      kill_agent(*agent_);
    }
  }
  expect_only_whole_documents(before, documents);

  const std::set<std::string> left = names_in(tmpdir());
  std::cout << "[ TRIALS   ] " << kTrials << " kills left " << left.size()
            << " file(s) or FIFO(s) in TMPDIR\n";
  for (const std::string& name : left) {
    EXPECT_TRUE(name.starts_with("quillmar-submit-")) << name;
  }
  age_entries(tmpdir());
  start_agent();
  if (!left.empty()) {
    EXPECT_TRUE(agent_->wait_for_stderr("quillmar-agent: swept " + std::to_string(left.size()) +
                                        " stale print spool file(s)\n"))
        << agent_->stderr_text();
  }
  EXPECT_EQ(names_in(tmpdir()), std::set<std::string>{});
  EXPECT_EQ(names_but_the_logs(data_dir()), std::set<std::string>{"pairing.json"});
}

// The scheduler killed while a large document is on its way through a FIFO: the Print is
// answered (an Error unless the scheduler had taken the job), the agent removes its own
// files, and no cut-off document is printed once the scheduler is back.
TEST_F(FaultTest, SchedulerKilledDuringATransferFailsThePrintAndLeavesNothing) {
  auto random = seeded_generator("SchedulerKilledDuringATransfer");
  constexpr int kTrials = 4;
  constexpr std::size_t kSize = 6u << 20;
  fs::create_directories(data_dir());
  write_file(data_dir() / "pairing.json", kPaired);
  start_agent();
  std::set<std::string> documents = {document_for(-1, kSize)};
  const auto span = time_one_print(document_for(-1, kSize));

  const int before = cups_->last_job_id();
  WsClient ws;
  const std::string token = token_of(ws.request(kPairRequest));
  int printed = 0, seen_transfers = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string document = document_for(trial, kSize);
    documents.insert(document);
    ws.send(print_request(token, encode_base64(document)));
    // Somewhere inside the transfer, when it is seen to begin.
    const bool seen = wait_for_submission(
        tmpdir(), std::chrono::duration_cast<std::chrono::milliseconds>(span * 2) + 1s);
    std::this_thread::sleep_for(uniform_delay(random, span / 2));
    const std::string pid_file = cups_->dir() + "/cupsd.pid";
    const pid_t scheduler = std::stoi(read_whole_file(pid_file));
    ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
    // Gone, or a zombie that nobody reaps; either way it no longer serves.
    const std::string proc = "/proc/" + std::to_string(scheduler) + "/stat";
    for (int i = 0; i < 500; ++i) {
      const std::string stat = read_whole_file(proc);
      const auto paren = stat.rfind(')');
      if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") break;
      std::this_thread::sleep_for(10ms);
    }
    fs::remove(pid_file);

    const std::string reply = ws.receive();
    if (reply == R"({"type":"Printed","job_id":"j"})") {
      ++printed;  // the scheduler had the whole job before it died
    } else {
      EXPECT_TRUE(reply.starts_with(R"({"type":"Error","message":"print failed via printer )"))
          << reply;
    }
    seen_transfers += seen;
    EXPECT_EQ(names_in(tmpdir()), std::set<std::string>{});
    auto restarted = test_support::run_cups_script(
        {"start", cups_->dir(), "--owner", std::to_string(::getpid())});
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    // A scheduler killed early may not have stored its queues yet.
    ASSERT_TRUE(cups_->add_queue("label", std::string("Label Printer"), true).has_value());
  }
  std::cout << "[ TRIALS   ] " << kTrials << " scheduler kills, " << seen_transfers
            << " seen inside the transfer; " << printed << " Print(s) printed, the rest failed\n";
  expect_only_whole_documents(before, documents);
}

// A small tmpfs in a mount namespace of this test process's own; the agents it starts
// inherit it, and it goes when the process ends. Root only.
class FullDiskTest : public FaultTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: full disks are small tmpfs mounts in a private mount namespace";
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    }
    FaultTest::SetUp();
  }

  void TearDown() override {
    FaultTest::TearDown();
    for (const fs::path& at : mounts_) ::umount2(at.c_str(), MNT_DETACH);
  }

  // Mounts an empty tmpfs of `size` bytes at dir.
  void mount_tmpfs(const fs::path& dir, std::size_t size) {
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << std::strerror(errno);
    mounts_.push_back(dir);
  }

  // Writes up to bytes to path, as much as fits.
  static void fill(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, 'f');
    for (std::size_t done = 0; done < bytes && out; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
  }

  std::vector<fs::path> mounts_;
};

// Pairing still succeeds, as it does whenever the file cannot be written; the failure is
// logged, the old file stays whole and no temporary copy is left.
TEST_F(FullDiskTest, AFullDataFolderKeepsTheOldPairingFileAndNothingElse) {
  mount_tmpfs(data_dir(), 256 << 10);
  write_file(data_dir() / "pairing.json", kUnpaired);
  fill(data_dir() / "filler", 1 << 20);  // to the brim
  const std::set<std::string> before = names_but_the_logs(data_dir());
  start_agent();
  WsClient ws;
  EXPECT_FALSE(token_of(ws.request(kPairRequest)).empty());
  EXPECT_TRUE(agent_->wait_for_stderr("quillmar-agent: could not persist pairing state to \"" +
                                      (data_dir() / "pairing.json").string() +
                                      "\": No space left on device (os error 28)\n"))
      << agent_->stderr_text();
  EXPECT_EQ(read_file(data_dir() / "pairing.json"), kUnpaired);
  EXPECT_EQ(names_but_the_logs(data_dir()), before);
}

// A full TMPDIR takes nothing from a Print to a queue: a document up to 1 MiB goes to the
// scheduler from memory and a larger one through a FIFO, which takes no room; each prints
// whole and leaves no file, empty or partial. (Where a file is needed, the fallback's road,
// print_test's UnwritableTemporaryDirectoryFailsWhereAFileIsNeeded holds both failures.)
TEST_F(FullDiskTest, AFullTmpdirTakesNothingFromAPrintToAQueue) {
  constexpr std::size_t kSize = 4 << 20;
  mount_tmpfs(tmpdir(), kSize);
  fs::create_directories(data_dir());
  write_file(data_dir() / "pairing.json", kPaired);
  start_agent();
  WsClient ws;
  const std::string token = token_of(ws.request(kPairRequest));
  struct Row {
    const char* name;
    std::size_t room;
    std::size_t size;
  };
  const Row rows[] = {
      {"full, small document", 0, 2000},
      {"some room, document larger", 256 << 10, 900 << 10},
      {"full, document over the pipe size", 0, 3 << 20},
  };
  int trial = 0;
  std::set<std::string> printed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(tmpdir() / "filler");
    fill(tmpdir() / "filler", kSize - row.room);
    const std::set<std::string> before = names_in(tmpdir());
    const int last = cups_->last_job_id();
    const std::string document = document_for(trial++, row.size);
    const std::string reply = ws.request(print_request(token, encode_base64(document)));
    EXPECT_EQ(reply, R"({"type":"Printed","job_id":"j"})");
    auto job = cups_->wait_for_job_after(last);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->bytes == document) << job->bytes.size() << " bytes printed";
    printed.insert(document);
    EXPECT_EQ(names_in(tmpdir()), before);
  }
  expect_only_whole_documents(0, printed);
}

}  // namespace
}  // namespace quillmar::test_support
