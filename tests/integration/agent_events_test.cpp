// Printer and job changes pushed to the pages that subscribed, from a private CUPS
// scheduler's own event notifications: raw queues with the capture backend and an IPP printer
// (ippeveprinter) behind a driverless queue.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/dnssd.h"
#include "support/private_cups.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the agent's goal is a fraction of a second (bench/ measures it).
constexpr auto kEventWait = 20s;

std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

bool flag_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->as_bool().value_or(false);
}

// A page that subscribed: a plain socket, so that each frame is read as it comes.
class Subscriber {
 public:
  explicit Subscriber(const std::string& token, int receive_buffer = 0) : client_(receive_buffer) {
    EXPECT_TRUE(client_.upgrade());
    client_.send_text(R"({"type":"Subscribe","session_token":")" + token + "\"}");
    EXPECT_EQ(client_.receive(), R"({"type":"Subscribed"})");
  }

  // Reads events until one satisfies match; nothing when none came within the wait. Those
  // read are kept, in order, in seen(); those kept and not yet looked at by wait_for are
  // looked at first.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match,
                                      std::chrono::milliseconds wait = kEventWait) {
    for (; looked_ < seen_.size(); ++looked_) {
      auto event = json::read(seen_[looked_]);
      if (event && match(*event)) {
        ++looked_;
        return *event;
      }
    }
    const auto end = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms || !client_.readable(left)) return std::nullopt;
      seen_.push_back(client_.receive());
      looked_ = seen_.size();
      auto event = json::read(seen_.back());
      if (event && match(*event)) return *event;
    }
  }
  // A request on the same connection, answered in its turn: events read meanwhile are kept.
  std::string request(const std::string& text) {
    client_.send_text(text);
    for (;;) {
      std::string message = client_.receive();
      if (message.starts_with(R"({"type":"PrinterChanged")") ||
          message.starts_with(R"({"type":"JobChanged")")) {
        seen_.push_back(std::move(message));
        continue;
      }
      return message;
    }
  }
  const std::vector<std::string>& seen() const { return seen_; }
  RawClient& client() { return client_; }

 private:
  RawClient client_;
  std::vector<std::string> seen_;
  std::size_t looked_ = 0;  // seen_ before this has been looked at by wait_for
};

auto printer_event(const std::string& queue, const std::function<bool(const json::Value&)>& also) {
  return [queue, also](const json::Value& e) {
    return text_of(e, "type") == "PrinterChanged" && text_of(e, "queue") == queue && also(e);
  };
}

auto job_event(const std::string& job_id, const std::string& state) {
  return [job_id, state](const json::Value& e) {
    return text_of(e, "type") == "JobChanged" && text_of(e, "job_id") == job_id &&
           text_of(e, "state") == state;
  };
}

// Sends one IPP request to the scheduler; whether it succeeded.
bool ipp(ipp_t* request, const std::string& resource = "/admin/") {
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource.c_str());
  const bool ok =
      response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
  ippDelete(response);
  return ok;
}

ipp_t* printer_request(ipp_op_t op, const std::string& queue) {
  ipp_t* request = ippNewRequest(op);
  const std::string uri = "ipp://localhost/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// Stops a queue with a message, as `cupsdisable -r` does, or starts it.
bool set_stopped(const std::string& queue, const std::optional<std::string>& message) {
  ipp_t* request = printer_request(message ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER, queue);
  if (message) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr,
                 message->c_str());
  }
  return ipp(request);
}

// The subscriptions the scheduler holds, for any user; -1 when it cannot be asked.
int subscriptions_at_scheduler() {
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return -1;
  int count = 0;
  if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
    count = 0;  // none at all
  } else if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    count = -1;
  } else {
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
         a = ippNextAttribute(response)) {
      if (ippGetName(a) != nullptr && std::string_view(ippGetName(a)) == "notify-subscription-id") {
        ++count;
      }
    }
  }
  ippDelete(response);
  return count;
}

// Calls check every 50 ms until it holds or the time is up; whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 20s) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class AgentEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cups = PrivateCups::start();
    if (!cups) {
      setup_error_ = cups.error();
      return;
    }
    cups_ = std::move(*cups);
    auto check = [](std::expected<void, std::string> r) {
      if (!r && setup_error_.empty()) setup_error_ = r.error();
    };
    check(cups_->add_queue("label", std::string("Label Printer"), true));
    auto failing = run_cups_script({"add-queue", cups_->dir(), "failing", "Failing", "--fail"});
    if (!failing && setup_error_.empty()) setup_error_ = failing.error();
    auto policy = run_cups_script(
        {"lpadmin", cups_->dir(), "-p", "failing", "-o", "printer-error-policy=abort-job"});
    if (!policy && setup_error_.empty()) setup_error_ = policy.error();
    auto ipp_printer = cups_->add_ipp_printer("ipplabel", "IPP Label Printer");
    if (!ipp_printer && setup_error_.empty()) setup_error_ = ipp_printer.error();
  }
  static void TearDownTestSuite() { cups_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    cupsSetServer(cups_->server().c_str());
    agent_ = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), system_path());
    WsClient pairing;
    token_ = token_of(pairing.request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (cups_) {
      set_stopped("ipplabel", std::nullopt);
      set_stopped("label", std::nullopt);
    }
  }

  std::string print(Subscriber& page, const std::string& job_id, const std::string& printer) {
    return page.request(R"({"type":"Print","job_id":")" + job_id + R"(","printer":")" + printer +
                        R"(","format":"pdf","data_base64":")" + encode_base64(kPdf) +
                        R"(","session_token":")" + token_ + "\"}");
  }

  static constexpr const char* kPdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 144 72]>>endobj\ntrailer<</Root 1 0 "
      "R>>\n%%EOF\n";

  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  TempDir home_, tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::string token_;
};

TEST_F(AgentEventsTest, AStoppedPrinterIsToldAtOnceWithItsMessageAndItsJobWaitsForIt) {
  Subscriber page(token_);
  ASSERT_TRUE(run_cups_script({"disable", cups_->dir(), "ipplabel", "out of labels"}));
  auto stopped = page.wait_for(printer_event("ipplabel", [](const json::Value& e) {
    return text_of(e, "state") == "stopped" && text_of(e, "message") == "out of labels";
  }));
  ASSERT_TRUE(stopped) << page.seen().size();
  EXPECT_EQ(text_of(*stopped, "name"), "IPP Label Printer");
  EXPECT_FALSE(flag_of(*stopped, "removed"));

  // A print there is taken, and its state says why it waits.
  ASSERT_EQ(print(page, "label-1", "IPP Label Printer"),
            R"({"type":"Printed","job_id":"label-1"})");
  const std::string state =
      page.request(R"({"type":"JobStatus","job_id":"label-1","session_token":")" + token_ + "\"}");
  EXPECT_NE(state.find(R"("printer_state":"stopped")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("printer_message":"out of labels")"), std::string::npos) << state;
  auto pending = page.wait_for(job_event("label-1", "pending"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(text_of(*pending, "printer_state"), "stopped");
  EXPECT_EQ(text_of(*pending, "printer_message"), "out of labels");

  // Started again: the printer comes back, and the job goes through to the end.
  ASSERT_TRUE(run_cups_script({"enable", cups_->dir(), "ipplabel"}));
  EXPECT_TRUE(page.wait_for(printer_event(
      "ipplabel", [](const json::Value& e) { return text_of(e, "state") != "stopped"; })));
  auto completed = page.wait_for(job_event("label-1", "completed"), 90s);
  ASSERT_TRUE(completed);
  std::vector<std::string> states;
  for (const std::string& seen : page.seen()) {
    auto e = json::read(seen);
    if (e && text_of(*e, "type") == "JobChanged") states.push_back(text_of(*e, "state"));
  }
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), "pending");
  EXPECT_EQ(states.back(), "completed");
  EXPECT_NE(std::find(states.begin(), states.end(), "processing"), states.end());
}

TEST_F(AgentEventsTest, AJobWhoseBackendFailsIsAborted) {
  Subscriber page(token_);
  ASSERT_EQ(print(page, "fails", "Failing"), R"({"type":"Printed","job_id":"fails"})");
  EXPECT_TRUE(page.wait_for(job_event("fails", "aborted")));
}

TEST_F(AgentEventsTest, AQueueAddedAndDeletedIsTold) {
  Subscriber page(token_);
  ASSERT_TRUE(cups_->add_queue("shelf", std::string("Shelf Printer")));
  auto added = page.wait_for(printer_event("shelf", [](const json::Value&) { return true; }));
  ASSERT_TRUE(added);
  EXPECT_EQ(text_of(*added, "name"), "Shelf Printer");
  EXPECT_FALSE(flag_of(*added, "removed"));
  ASSERT_TRUE(run_cups_script({"lpadmin", cups_->dir(), "-x", "shelf"}));
  EXPECT_TRUE(page.wait_for(
      printer_event("shelf", [](const json::Value& e) { return flag_of(e, "removed"); })));
}

TEST_F(AgentEventsTest, AfterTheSchedulerRestartsThePageGetsEverythingAgainAndMissesNothing) {
  Subscriber page(token_);
  ASSERT_TRUE(eventually([] { return subscriptions_at_scheduler() == 1; }));
  ASSERT_TRUE(run_cups_script({"restart", cups_->dir()}));
  // A full refresh: every printer, changed or not.
  std::set<std::string> told;
  EXPECT_TRUE(page.wait_for([&](const json::Value& e) {
    if (text_of(e, "type") == "PrinterChanged") told.insert(text_of(e, "queue"));
    return told.contains("failing") && told.contains("ipplabel") && told.contains("label");
  })) << testing::PrintToString(page.seen())
      << agent_->stderr_text();
  // Subscribed again: a change right after is told, with one subscription at the scheduler.
  ASSERT_TRUE(set_stopped("label", "lid open"));
  EXPECT_TRUE(page.wait_for(printer_event(
      "label", [](const json::Value& e) { return text_of(e, "message") == "lid open"; })));
  EXPECT_TRUE(eventually([] { return subscriptions_at_scheduler() == 1; }));
}

TEST_F(AgentEventsTest, PagesShareOneSubscriptionWhichGoesWithTheLast) {
  EXPECT_EQ(subscriptions_at_scheduler(), 0);  // a page that does not subscribe makes none
  std::vector<std::unique_ptr<Subscriber>> pages;
  for (int i = 0; i < 100; ++i) pages.push_back(std::make_unique<Subscriber>(token_));
  EXPECT_TRUE(eventually([] { return subscriptions_at_scheduler() == 1; }));
  ASSERT_TRUE(set_stopped("label", "paper jam"));
  for (auto& page : pages) {
    EXPECT_TRUE(page->wait_for(printer_event(
        "label", [](const json::Value& e) { return text_of(e, "message") == "paper jam"; })));
  }
  EXPECT_EQ(subscriptions_at_scheduler(), 1);
  pages.clear();
  EXPECT_TRUE(eventually([] { return subscriptions_at_scheduler() == 0; }));
}

TEST_F(AgentEventsTest, APageThatDoesNotReadItsEventsIsClosed) {
  // Many printers, each changed at every round, and tiny buffers on the page's side: the
  // events soon wait in the agent.
  std::vector<std::string> queues;
  for (int i = 0; i < 20; ++i) {
    queues.push_back("many-" + std::to_string(i));
    ASSERT_TRUE(cups_->add_queue(queues.back(), "Printer " + std::to_string(i)));
  }
  Subscriber stalled(token_, 2048);
  WsClient other;
  const long before = resident_kib(agent_->agent_pid());
  bool closed = false;
  for (int round = 0; round < 200 && !closed; ++round) {
    const std::string said(900, static_cast<char>('a' + round % 26));
    for (const std::string& queue : queues) {
      EXPECT_TRUE(set_stopped(queue, round % 2 == 0 ? std::optional(said) : std::nullopt));
    }
    std::this_thread::sleep_for(150ms);  // one look of the agent's at a time
    closed = agent_->stderr_text().find("subscribed and not reading") != std::string::npos;
  }
  ASSERT_TRUE(closed) << agent_->stderr_text();
  EXPECT_NE(agent_->stderr_text().find(
                "quillmar-agent: connection closed with error: subscribed and not reading: 256 "
                "events waiting\n"),
            std::string::npos);
  // Its memory stayed bounded, and other pages are served.
  EXPECT_LT(resident_kib(agent_->agent_pid()) - before, 64 * 1024);
  EXPECT_EQ(other.request(R"({"type":"Status","session_token":")" + token_ + "\"}"),
            R"({"type":"StatusReport","paired":true,"version":"0.2.2"})");
  for (const std::string& queue : queues) {
    set_stopped(queue, std::nullopt);
    EXPECT_TRUE(run_cups_script({"lpadmin", cups_->dir(), "-x", queue}));
  }
}

// As on a desktop: avahi-daemon runs and a printer is advertised by DNS-SD, so that the
// agent's listing of its printers waits for the network browse while that starts.
class AgentEventsDnssdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dnssd = Dnssd::start();
    if (!dnssd) {
      setup_error_ = dnssd.error();
      return;
    }
    dnssd_ = std::move(*dnssd);
    auto cups = PrivateCups::start();
    if (!cups) {
      setup_error_ = cups.error();
      return;
    }
    cups_ = std::move(*cups);
    if (auto r = cups_->add_queue("label", std::string("Label Printer"), true); !r) {
      setup_error_ = r.error();
    }
    if (auto port = dnssd_->add_printer("Quillmar Events Network Printer"); !port) {
      setup_error_ = port.error();
    }
  }
  static void TearDownTestSuite() {
    cups_.reset();
    dnssd_.reset();
  }

  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }
  void TearDown() override {
    if (cups_) set_stopped("label", std::nullopt);
  }

  static inline std::unique_ptr<Dnssd> dnssd_;
  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  TempDir home_, tmp_;
};

TEST_F(AgentEventsDnssdTest, AChangeRightAfterSubscribedReachesThePage) {
  cupsSetServer(cups_->server().c_str());
  auto agent = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), system_path());
  WsClient pairing;
  const std::string token = token_of(pairing.request(R"({"type":"Pair","code":"135790"})"));
  ASSERT_FALSE(token.empty());
  // The first page of a freshly started agent, and the change at once: before the agent
  // could have listed its printers, or even have its subscription at the scheduler.
  Subscriber page(token);
  ASSERT_TRUE(set_stopped("label", "out of labels"));
  EXPECT_TRUE(page.wait_for(printer_event("label", [](const json::Value& e) {
    return text_of(e, "state") == "stopped" && text_of(e, "message") == "out of labels";
  }))) << testing::PrintToString(page.seen());
  // And the changes after it, each in its turn.
  ASSERT_TRUE(set_stopped("label", std::nullopt));
  EXPECT_TRUE(page.wait_for(printer_event(
      "label", [](const json::Value& e) { return text_of(e, "state") != "stopped"; })));
  ASSERT_TRUE(set_stopped("label", "paper jam"));
  EXPECT_TRUE(page.wait_for(printer_event(
      "label", [](const json::Value& e) { return text_of(e, "message") == "paper jam"; })));
}

}  // namespace
}  // namespace quillmar::test_support
