// "once" through the running agent and a private CUPS scheduler: a job_id sent with it
// prints one job however often, from however many connections, and across a killed agent.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::testing {
namespace {

using test_support::PrivateCups;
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

  // The agent, paired; path: its PATH (a stand-in lp may come first).
  void start_agent(const std::string& path = system_path()) {
    agent_ = std::make_unique<AgentProcess>(
        home_.path(), std::map<std::string, std::string>{{"CUPS_SERVER", cups_->server()},
                                                         {"TMPDIR", tmp_.path().string()},
                                                         {"PATH", path}});
    std::filesystem::create_directories(agent_->data_dir());
    write_file(agent_->data_dir() / "pairing.json", R"({"code":"135790","paired":true})");
    agent_->start();
    WsClient ws;
    token_ = token_of(ws.request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }
  static std::string system_path() {
    return std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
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
}  // namespace quillmar::testing
