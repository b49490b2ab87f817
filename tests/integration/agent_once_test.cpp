// "once" through the running agent and a private CUPS scheduler: a job_id sent with it
// prints one job however often, from however many connections, across a killed agent, a
// lost reply from the scheduler, a long job history, a full data folder and a torn job file.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/cups_relay.h"
#include "support/private_cups.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

constexpr char kPdf[] = "%PDF-1.4\n% one label\n%%EOF\n";

class AgentOnceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeping every job, as a busy label station's scheduler may: more than the 500 a
    // Get-Jobs for many attributes returns.
    auto started = PrivateCups::start(0);
    if (!started) {
      setup_error_ = started.error();
      return;
    }
    cups_ = std::move(*started);
    if (auto r = cups_->add_queue("label", std::string("Label Printer"), true); !r) {
      setup_error_ = r.error();
    }
    // A queue that keeps its jobs pending, for a long history at no printing cost.
    if (auto r = cups_->add_queue("shelf", std::string("Shelf")); !r) setup_error_ = r.error();
    if (auto r = cups_->set_queue("disable", "shelf"); !r) setup_error_ = r.error();
  }
  static void TearDownTestSuite() { cups_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::filesystem::create_directories(bin_.path());
  }

  // The agent, paired; path: its PATH (a stand-in lp may come first); wrapper: what it
  // runs under, given the job file's path.
  using Wrapper = std::function<std::vector<std::string>(const std::filesystem::path& jobs)>;
  // server: the scheduler's socket, or a relay's.
  void start_agent(const std::string& path = system_path(), const Wrapper& wrapper = {},
                   const std::string& server = {}) {
    agent_ = start_printing_agent(home_.path(), server.empty() ? cups_->server() : server,
                                  tmp_.path(), path, [&](AgentProcess& agent) {
                                    if (wrapper)
                                      agent.set_wrapper(wrapper(agent.data_dir() / "jobs.txt"));
                                  });
    WsClient ws;
    token_ = token_of(ws.request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }

  std::string print_once(const std::string& job_id, const std::string& printer = "Label Printer") {
    return R"({"type":"Print","job_id":")" + job_id + R"(","printer":")" + printer +
           R"(","format":"pdf","data_base64":")" + test_support::encode_base64(kPdf) +
           R"(","once":true,"session_token":")" + token_ + "\"}";
  }
  std::string job_status(const std::string& job_id) {
    return R"({"type":"JobStatus","job_id":")" + job_id + R"(","session_token":")" + token_ + "\"}";
  }
  static std::string printed(const std::string& job_id) {
    return R"({"type":"Printed","job_id":")" + job_id + "\"}";
  }
  // No job reaches the printer after `after` (within a while).
  static bool nothing_more_after(int after) { return !cups_->wait_for_job_after(after, 1500ms); }

  // What reached the scheduler and the printer since a mark: the jobs it made (in any
  // state) and the documents the capture backend took.
  struct Tally {
    std::size_t jobs = 0;
    std::size_t documents = 0;
    friend bool operator==(const Tally&, const Tally&) = default;
  };
  static int mark() { return std::max(cups_->highest_job_id(), cups_->last_job_id()); }
  static Tally since(int mark) {
    Tally tally{cups_->job_ids_after(mark).size(), 0};
    for (const CapturedJob& job : cups_->captured()) tally.documents += job.job_id > mark ? 1 : 0;
    return tally;
  }

  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  std::unique_ptr<AgentProcess> agent_;
  std::string token_;
};

// The page's connection drops after the agent took the request; on a new one the page
// sends it again, raw this time as well as not.
TEST_F(AgentOnceTest, AReplyLostAndTheRequestSentAgainPrintsOneJob) {
  start_agent();
  const std::string raw = R"({"type":"PrintRaw","job_id":"lost-raw","data_base64":")" +
                          test_support::encode_base64("^XA^XZ") +
                          R"(","once":true,"session_token":")" + token_ + "\"}";
  for (const std::string& request : {print_once("lost"), raw}) {
    SCOPED_TRACE(request.substr(0, 40));
    const int before = cups_->last_job_id();
    {
      WsClient page;
      page.send(request);
      ASSERT_TRUE(cups_->wait_for_job_after(before));
    }  // gone without reading the reply
    const int first = cups_->last_job_id();
    WsClient page;
    const std::string id = request.find("lost-raw") != std::string::npos ? "lost-raw" : "lost";
    EXPECT_EQ(page.request(request), printed(id));
    EXPECT_TRUE(nothing_more_after(first));
  }
}

// Killed after the scheduler took the job, before the page had its reply: restarted, the
// agent still knows the job.
TEST_F(AgentOnceTest, AKilledAgentRestartedPrintsTheJobSentAgainOnce) {
  start_agent();
  cupsSetServer(cups_->server().c_str());
  auto jobs_at_scheduler = [] {
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "label", 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(n, jobs);
    return n;
  };
  const int known = jobs_at_scheduler();
  const int before = cups_->last_job_id();
  WsClient page;
  page.send(print_once("killed"));
  for (int i = 0; i < 20000 && jobs_at_scheduler() == known; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  ASSERT_GT(jobs_at_scheduler(), known);
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->wait_for_exit(10s));
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  const int first = cups_->last_job_id();

  start_agent();
  WsClient again;
  EXPECT_EQ(again.request(print_once("killed")), printed("killed"));
  EXPECT_TRUE(nothing_more_after(first));
  const std::string state = again.request(job_status("killed"));
  EXPECT_TRUE(state.starts_with(R"({"type":"JobState","job_id":"killed","state":"completed")"))
      << state;

  struct stat st {};
  ASSERT_EQ(::stat((agent_->data_dir() / "jobs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// strace holding the agent for a minute at its nth call of `syscall` on the job file (its
// path or a descriptor of it). The job file starts empty but sound, so that a job on its
// way is appended to it with one write.
std::function<std::vector<std::string>(const std::filesystem::path&)> held_at(
    const std::string& syscall, int nth) {
  return [=](const std::filesystem::path& jobs) {
    write_file(jobs, "quillmar-jobs 1\n");
    return std::vector<std::string>{
        "/usr/bin/strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-P",
        jobs.string(),
        "-e",
        "trace=" + syscall,
        "-e",
        "inject=" + syscall + ":delay_enter=60000000:when=" + std::to_string(nth),
        "--"};
  };
}

// Whether a thread of pid is inside a write(2) to the file at path.
bool writing_to(pid_t pid, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string fd_text;
    in >> number >> fd_text;
    if (number != 1 || fd_text.empty()) continue;  // 1: write on x86-64
    const auto fd = std::stol(fd_text, nullptr, 16);
    if (std::filesystem::read_symlink(proc / "fd" / std::to_string(fd), ec) == path) return true;
  }
  return false;
}

// Killed after the scheduler took the job and before the job file recorded it (held in
// the append that would have: the job file's second write, after the pending line): the
// job file holds it as pending, and the restarted agent finds it at the scheduler, also
// when the scheduler keeps more jobs than one Get-Jobs for many attributes returns (500);
// JobStatus finds it there too before the job is sent again.
class AgentOnceKillTest : public AgentOnceTest, public ::testing::WithParamInterface<int> {};

TEST_P(AgentOnceKillTest, AKillBeforeTheTakenJobIsRecordedStillPrintsOneJob) {
  const auto filled = cups_->add_jobs("shelf", GetParam());
  ASSERT_TRUE(filled) << filled.error();
  start_agent(system_path(), held_at("write", 2));
  const std::filesystem::path jobs = agent_->data_dir() / "jobs.txt";
  const int before = mark();
  WsClient page;
  page.send(print_once("held"));
  const pid_t agent = agent_->agent_pid();
  ASSERT_GT(agent, 0);
  bool held = false;
  for (int i = 0; i < 20000 && !(held = writing_to(agent, jobs) && since(before).jobs > 0); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(held);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->wait_for_exit(10s));
  const std::string left = read_file(jobs);
  ASSERT_NE(left.find(" p quillmar-once-"), std::string::npos) << left;
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  const int first = cups_->last_job_id();

  start_agent();
  WsClient again;
  const std::string state = again.request(job_status("held"));
  EXPECT_TRUE(state.starts_with(R"({"type":"JobState","job_id":"held","state":"completed")"))
      << state;
  EXPECT_EQ(again.request(print_once("held")), printed("held"));
  EXPECT_TRUE(nothing_more_after(first));
  EXPECT_EQ(since(before), (Tally{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(History, AgentOnceKillTest, ::testing::Values(0, 510),
                         [](const auto& row) {
                           return row.param == 0 ? std::string("NoEarlierJobs")
                                                 : "JobsAlreadyKept" + std::to_string(row.param);
                         });

// The scheduler took the job, but its reply never came back (a relay drops it): that is no
// refusal. The agent finds the job at the scheduler before any fallback, and `lp` prints
// nothing more.
TEST_F(AgentOnceTest, ALostReplyToThePrintJobPrintsOneJob) {
  auto relay = CupsRelay::start(cups_->server(), cups_->dir() + "/relay.sock");
  ASSERT_TRUE(relay) << relay.error();
  start_agent(system_path(), {}, (*relay)->server());
  const int before = mark();
  (*relay)->drop_reply();
  WsClient page;
  EXPECT_EQ(page.request(print_once("dropped")), printed("dropped"));
  EXPECT_EQ((*relay)->broken(), 1);
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  EXPECT_TRUE(nothing_more_after(cups_->last_job_id()));
  EXPECT_EQ(since(before), (Tally{1, 1}));
  EXPECT_EQ(page.request(print_once("dropped")), printed("dropped"));
  EXPECT_TRUE(nothing_more_after(cups_->last_job_id()));
}

// A data folder with no room: the job cannot be recorded, so it is not printed, and the
// web app hears why; with room again, it prints once.
TEST_F(AgentOnceTest, AFullDataFolderPrintsNothingAndSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system takes root";
  // A mount of this test's own, gone with it.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::filesystem::path data;
  start_agent(system_path(), [&](const std::filesystem::path& jobs) {
    data = jobs.parent_path();
    const std::string pairing = read_file(data / "pairing.json");
    EXPECT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    write_file(data / "pairing.json", pairing);
    return std::vector<std::string>{};
  });
  // Filled to the last byte.
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
  }
  const int before = mark();
  WsClient page;
  EXPECT_EQ(page.request(print_once("full")),
            R"x({"type":"Error","message":"could not record the job in the data folder, so it )x"
            R"x(was not printed: No space left on device (os error 28)"})x");
  EXPECT_TRUE(nothing_more_after(before));
  EXPECT_EQ(since(before), (Tally{0, 0}));

  std::filesystem::remove(data / "filler");
  EXPECT_EQ(page.request(print_once("full")), printed("full"));
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  EXPECT_EQ(page.request(print_once("full")), printed("full"));
  EXPECT_TRUE(nothing_more_after(cups_->last_job_id()));
  EXPECT_EQ(since(before), (Tally{1, 1}));
  agent_.reset();
  ::umount2(data.c_str(), MNT_DETACH);
}

// A kill (or a power cut) in the middle of an append leaves the job file's last line cut
// short: the once jobs of the whole lines before it still print nothing more.
TEST_F(AgentOnceTest, ATornLastLineKeepsTheJobsBeforeIt) {
  start_agent();
  const int before = mark();
  const std::vector<std::string> ids = {"torn-1", "torn-2", "torn-3"};
  {
    WsClient page;
    for (const auto& id : ids) ASSERT_EQ(page.request(print_once(id)), printed(id));
  }
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(cups_->wait_for_job_after(before + static_cast<int>(i)));
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->wait_for_exit(10s));
  const std::filesystem::path jobs = agent_->data_dir() / "jobs.txt";
  const std::string whole = read_file(jobs);
  write_file(jobs, whole + whole.substr(whole.find('\n') + 1, 50));

  start_agent();
  WsClient again;
  for (const auto& id : ids) EXPECT_EQ(again.request(print_once(id)), printed(id));
  EXPECT_TRUE(nothing_more_after(cups_->last_job_id()));
  EXPECT_EQ(since(before), (Tally{3, 3}));
}

// Killed while it recorded the job on its way, before submitting it: the job sent again
// prints, once.
TEST_F(AgentOnceTest, AKillBeforeTheJobIsSubmittedPrintsItWhenSentAgain) {
  start_agent(system_path(), held_at("write", 1));
  const std::filesystem::path jobs = agent_->data_dir() / "jobs.txt";
  const int before = cups_->last_job_id();
  WsClient page;
  page.send(print_once("early"));
  const pid_t agent = agent_->agent_pid();
  ASSERT_GT(agent, 0);
  bool held = false;
  for (int i = 0; i < 20000 && !(held = writing_to(agent, jobs)); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(held);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent_->wait_for_exit(10s));
  ASSERT_TRUE(nothing_more_after(before));

  start_agent();
  WsClient again;
  EXPECT_EQ(again.request(print_once("early")), printed("early"));
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_TRUE(nothing_more_after(job->job_id));
  EXPECT_EQ(again.request(print_once("early")), printed("early"));
  EXPECT_TRUE(nothing_more_after(job->job_id));
}

// Two connections send the same job at once: one waits for the other's outcome.
TEST_F(AgentOnceTest, TwoConnectionsSendingOneJobAtOnceGetOneJobAndTheSameReply) {
  start_agent();
  const int before = cups_->last_job_id();
  WsClient one;
  WsClient two;
  one.send(print_once("twice"));
  two.send(print_once("twice"));
  EXPECT_EQ(one.receive(), printed("twice"));
  EXPECT_EQ(two.receive(), printed("twice"));
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  EXPECT_TRUE(nothing_more_after(cups_->last_job_id()));
}

// An Error is not remembered: the page may send the job again.
TEST_F(AgentOnceTest, AFailedAttemptThenASuccessfulRetryPrintOneJob) {
  ASSERT_TRUE(cups_->add_queue("closed", std::string("Closed"), false));
  ASSERT_TRUE(cups_->set_queue("reject", "closed"));
  auto lp = bin_.path() / "lp";
  write_file(lp, "#!/bin/sh\nexit 1\n");
  ::chmod(lp.c_str(), 0755);
  start_agent(bin_.path().string() + ":" + system_path());
  const int before = cups_->last_job_id();
  WsClient page;
  EXPECT_EQ(page.request(print_once("retried", "Closed")),
            R"x({"type":"Error","message":"print failed via printer driver (cupsPrintFile); OS )x"
            R"x(print-verb fallback also failed (lp exited with status exit status: 1)"})x");
  EXPECT_EQ(page.request(job_status("retried")),
            R"({"type":"JobState","job_id":"retried","state":"unknown","reasons":[]})");
  ASSERT_TRUE(cups_->set_queue("accept", "closed"));
  EXPECT_EQ(page.request(print_once("retried", "Closed")), printed("retried"));
  EXPECT_EQ(page.request(print_once("retried", "Closed")), printed("retried"));
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "closed");
  EXPECT_TRUE(nothing_more_after(job->job_id));
}

}  // namespace
}  // namespace quillmar::test_support
