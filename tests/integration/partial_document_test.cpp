// No part of a document reaches a printer when its way to the scheduler is cut in the
// middle: each road a document takes (sent from memory, fed through a FIFO, and the `lp`
// fallback) is cut at a byte it had reached, as the scheduler sees an agent (or an `lp`)
// killed there, by a relay on the scheduler's socket (support/cups_relay.h). Whatever the
// agent then answers, every document the capture backend took is whole, and a job sent with
// "once" prints exactly one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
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

// A PDF-looking document of size bytes, each line numbered, so that a cut-off copy is
// never equal to a whole one.
std::string document_of(std::size_t size) {
  std::string document = "%PDF-1.4\n";
  for (int line = 0; document.size() < size; ++line)
    document += "% line " + std::to_string(line) + "\n";
  document.resize(size);
  return document;
}

struct Road {
  const char* name;
  std::size_t size;
  bool once;
  bool at_chunk = false;  // cut between two chunks of a chunked body
};

class PartialDocumentTest : public ::testing::TestWithParam<Road> {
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

  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  TempDir home_;
  TempDir tmp_;
};

// The agent's request cut halfway through the document.
TEST_P(PartialDocumentTest, ARequestCutHalfwayPrintsNoPartOfTheDocument) {
  const Road road = GetParam();
  auto relay = CupsRelay::start(cups_->server(), cups_->dir() + "/relay.sock");
  ASSERT_TRUE(relay) << relay.error();
  auto agent = start_printing_agent(home_.path(), (*relay)->server(), tmp_.path(), system_path());
  WsClient page;
  const std::string token = token_of(page.request(R"({"type":"Pair","code":"135790"})"));
  ASSERT_FALSE(token.empty());
  const std::string document = document_of(road.size);
  const int before = cups_->last_job_id();
  (*relay)->cut_request(road.size / 2, road.at_chunk);
  const std::string reply = page.request(
      R"({"type":"Print","job_id":"cut","format":"pdf","data_base64":")" + encode_base64(document) +
      (road.once ? R"(","once":true)" : "\"") + R"(,"session_token":")" + token + "\"}");
  EXPECT_EQ((*relay)->broken(), 1);
  // The fallback prints the document whole, or nothing is printed.
  EXPECT_EQ(reply, R"({"type":"Printed","job_id":"cut"})");
  ASSERT_TRUE(cups_->wait_for_job_after(before));
  EXPECT_FALSE(cups_->wait_for_job_after(cups_->last_job_id(), 1500ms));
  int documents = 0;
  for (const CapturedJob& job : cups_->captured()) {
    if (job.job_id <= before) continue;
    ++documents;
    EXPECT_EQ(job.bytes.size(), document.size()) << "job " << job.job_id;
    EXPECT_TRUE(job.bytes == document) << "job " << job.job_id;
  }
  EXPECT_EQ(documents, 1);
}

// The `lp` fallback: the agent's own request cut (so that it falls back), then lp's own
// upload cut between two chunks, after lp has made the job (Create-Job, then Send-Document):
// a job made before its document was whole prints nothing. lp is handed its file whole:
// a stand-in notes the file's size as lp starts, then runs the real lp.
class PartialDocumentFallbackTest : public PartialDocumentTest {};

TEST_P(PartialDocumentFallbackTest, ACutAfterItsJobWasMadePrintsNoPartOfTheDocument) {
  const Road road = GetParam();
  auto relay = CupsRelay::start(cups_->server(), cups_->dir() + "/relay.sock");
  auto lp_relay = CupsRelay::start(cups_->server(), cups_->dir() + "/lp-relay.sock");
  ASSERT_TRUE(relay && lp_relay);
  TempDir bin;
  const std::filesystem::path seen = bin / "seen-size";
  write_script(bin / "lp", "for last; do :; done\nstat -c %s \"$last\" >" + seen.string() +
                               "\nCUPS_SERVER=" + (*lp_relay)->server() +
                               " exec /usr/bin/lp \"$@\"");
  auto agent = start_printing_agent(home_.path(), (*relay)->server(), tmp_.path(),
                                    bin.path().string() + ":" + system_path());
  WsClient page;
  const std::string token = token_of(page.request(R"({"type":"Pair","code":"135790"})"));
  ASSERT_FALSE(token.empty());
  const std::string document = document_of(road.size);
  const int before = std::max(cups_->last_job_id(), cups_->highest_job_id());
  (*relay)->cut_request(0);
  (*lp_relay)->cut_request(road.size / 2, true, 1);
  const std::string reply =
      page.request(R"({"type":"Print","job_id":"cut-lp","format":"pdf","data_base64":")" +
                   encode_base64(document) + (road.once ? R"(","once":true)" : "\"") +
                   R"(,"session_token":")" + token + "\"}");
  EXPECT_EQ((*relay)->broken(), 1);
  EXPECT_EQ((*lp_relay)->broken(), 1);
  EXPECT_TRUE(reply.starts_with(R"({"type":"Error","message":"print failed via printer driver)"))
      << reply;
  EXPECT_EQ(read_file(seen), std::to_string(document.size()) + "\n");
  EXPECT_FALSE(cups_->wait_for_job_after(before, 1500ms));
  // lp's job, made and never given its whole document.
  const auto made = cups_->job_ids_after(before);
  ASSERT_EQ(made.size(), 1u);
  const std::string state = cups_->job_attributes(made[0])["job-state"];
  EXPECT_NE(state, "completed");
  EXPECT_NE(state, "processing");
}

// The scheduler killed while it holds part of a request (the rest held back), then started
// again on the same spool: what it had of the request does not come back as a job.
class PartialDocumentRestartTest : public PartialDocumentTest {};

TEST_P(PartialDocumentRestartTest, ASchedulerKilledInTheMiddleKeepsNoPartOfTheDocument) {
  const Road road = GetParam();
  auto relay = CupsRelay::start(cups_->server(), cups_->dir() + "/relay.sock");
  ASSERT_TRUE(relay) << relay.error();
  auto agent = start_printing_agent(home_.path(), (*relay)->server(), tmp_.path(), system_path());
  WsClient page;
  const std::string token = token_of(page.request(R"({"type":"Pair","code":"135790"})"));
  ASSERT_FALSE(token.empty());
  const std::string document = document_of(road.size);
  const int before = std::max(cups_->last_job_id(), cups_->highest_job_id());
  (*relay)->stall_request(road.size / 2);
  page.send(R"({"type":"Print","job_id":"restart","format":"pdf","data_base64":")" +
            encode_base64(document) + (road.once ? R"(","once":true)" : "\"") +
            R"(,"session_token":")" + token + "\"}");
  for (int i = 0; i < 2000 && (*relay)->broken() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ((*relay)->broken(), 1);
  std::this_thread::sleep_for(200ms);  // for the scheduler to have read what it was sent
  const std::string pid_file = cups_->dir() + "/cupsd.pid";
  const pid_t scheduler = std::stoi(read_whole_file(pid_file));
  ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill(scheduler, 0) == 0; ++i) {
    const std::string stat = read_whole_file("/proc/" + std::to_string(scheduler) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(pid_file);
  const std::string reply = page.receive();
  EXPECT_TRUE(reply.starts_with(R"({"type":"Error","message":")")) << reply;

  auto restarted = run_cups_script({"start", cups_->dir(), "--owner", std::to_string(::getpid())});
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(cups_->add_queue("label", std::string("Label Printer"), true));
  EXPECT_FALSE(cups_->wait_for_job_after(before, 1500ms));
  for (int job : cups_->job_ids_after(before)) {
    const std::string state = cups_->job_attributes(job)["job-state"];
    EXPECT_NE(state, "completed") << job;
    EXPECT_NE(state, "processing") << job;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, PartialDocumentRestartTest,
                         ::testing::Values(Road{"Small", 512u << 10, false},
                                           Road{"LargeOnce", 6u << 20, true}),
                         [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Roads, PartialDocumentTest,
                         ::testing::Values(Road{"FromMemory", 512u << 10, false},
                                           Road{"FromMemoryOnce", 512u << 10, true},
                                           Road{"ThroughAFifo", 6u << 20, false},
                                           Road{"ThroughAFifoOnce", 6u << 20, true},
                                           Road{"ThroughAFifoBetweenChunks", 6u << 20, false, true},
                                           Road{"ThroughAFifoBetweenChunksOnce", 6u << 20, true,
                                                true}),
                         [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(Roads, PartialDocumentFallbackTest,
                         ::testing::Values(Road{"Small", 512u << 10, false},
                                           Road{"SmallOnce", 512u << 10, true},
                                           Road{"Large", 6u << 20, false},
                                           Road{"LargeOnce", 6u << 20, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillmar::test_support
