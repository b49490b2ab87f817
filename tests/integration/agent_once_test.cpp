// "once" through the running agent and a private CUPS scheduler: a job_id sent with it
// prints one job however often, from however many connections, and across a killed agent.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/agent_process.h"
#include "support/base64_encode.h"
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
    auto started = PrivateCups::start();
    if (!started) {
      setup_error_ = started.error();
      return;
    }
    cups_ = std::move(*started);
    if (auto r = cups_->add_queue("label", std::string("Label Printer"), true); !r) {
      setup_error_ = r.error();
    }
  }
  static void TearDownTestSuite() { cups_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    std::filesystem::create_directories(bin_.path());
  }

  // The agent, paired; path: its PATH (a stand-in lp may come first); wrapper: what it
  // runs under, given the job file's path.
  using Wrapper = std::function<std::vector<std::string>(const std::filesystem::path& jobs)>;
  void start_agent(const std::string& path = system_path(), const Wrapper& wrapper = {}) {
    agent_ = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), path,
                                  [&](AgentProcess& agent) {
                                    if (wrapper) agent.set_wrapper(wrapper(agent.data_dir() / "jobs.txt"));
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
                          test_support::encode_base64("^XA^XZ") + R"(","once":true,"session_token":")" +
                          token_ + "\"}";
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
        "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", jobs.string(),
        "-e", "trace=" + syscall,
        "-e", "inject=" + syscall + ":delay_enter=60000000:when=" + std::to_string(nth), "--"};
  };
}

int scheduler_job_count() {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n;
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

// strace attached to the running agent, holding each of its renames for a minute: after
// pairing, the only one is the job file's record of a job taken (the job on its way is
// appended). Returns strace's pid once every thread of the agent is traced, or -1.
pid_t hold_renames_of(pid_t agent) {
  const std::string pid_text = std::to_string(agent);
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-p",
                                   pid_text, "-e", "trace=rename,renameat,renameat2",
                                   "-e", "inject=rename,renameat,renameat2:delay_enter=60000000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t strace = -1;
  if (::posix_spawn(&strace, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const std::filesystem::path tasks = "/proc/" + pid_text + "/task";
  for (int i = 0; i < 10000; ++i) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
      }
      all = all && line != "TracerPid:\t0" && !line.empty();
    }
    if (all && !ec) return strace;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(strace, SIGKILL);
  ::waitpid(strace, nullptr, 0);
  return -1;
}

// Killed after the scheduler took the job and before the job file recorded it (held in the
// rename that would have): the job file holds it as pending, and the restarted agent finds
// it at the scheduler.
TEST_F(AgentOnceTest, AKillBeforeTheTakenJobIsRecordedStillPrintsOneJob) {
  // A sound job file, to which the job on its way is appended.
  start_agent(system_path(), [](const std::filesystem::path& jobs) {
    write_file(jobs, "quillmar-jobs 1\n");
    return std::vector<std::string>{};
  });
  const pid_t strace = hold_renames_of(agent_->pid());
  ASSERT_GT(strace, 0);
  cupsSetServer(cups_->server().c_str());
  const int known = scheduler_job_count();
  const int before = cups_->last_job_id();
  WsClient page;
  page.send(print_once("held"));
  for (int i = 0; i < 20000 && scheduler_job_count() == known; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(scheduler_job_count(), known);
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  // strace may sit out its delay before it notices; its tracee is gone already.
  ::kill(strace, SIGKILL);
  ::waitpid(strace, nullptr, 0);
  ASSERT_TRUE(agent_->wait_for_exit(10s));
  const std::string left = read_file(agent_->data_dir() / "jobs.txt");
  ASSERT_NE(left.find(" p quillmar-once-"), std::string::npos) << left;
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  const int first = cups_->last_job_id();

  start_agent();
  WsClient again;
  EXPECT_EQ(again.request(print_once("held")), printed("held"));
  EXPECT_TRUE(nothing_more_after(first));
  const std::string state = again.request(job_status("held"));
  EXPECT_TRUE(state.starts_with(R"({"type":"JobState","job_id":"held","state":"completed")"))
      << state;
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
