// Printer details, job states, raw documents and job options through the running agent, a
// private CUPS scheduler and a real IPP printer (ippeveprinter, advertised over DNS-SD as a
// desktop's avahi-daemon would) behind a driverless queue.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/json.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/dnssd.h"
#include "support/private_cups.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;

// The name the printer advertises on the network. The tests print to the queue made for it
// instead, whose own name is "IPP Label Printer".
constexpr const char* kIppPrinter = "Quillmar IPP Label";
// Ends in CR LF, so the byte comparisons in the raw test would also notice a change of line
// endings.
const std::string kZpl = "^XA^CF0,40^FO40,40^FDQuillmar^FS^FO40,100^BCN,80^FD12345678^FS^XZ\r\n";

// Calls check every 100 ms until it holds or the time is up; whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 20s) {
  // The deadline is looked at after the check, so check runs at least once even with a zero
  // timeout, and a slow check can carry the wait past its end.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Null, as find gives for an absent key, and a value that is no array both come out as an empty
// list; callers cannot tell them from an empty array.
std::vector<std::string> strings_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& v : value->as_array()) out.emplace_back(v.as_string());
  return out;
}

// An absent or non-string value becomes "<missing>", so that a comparison with "" or with a real
// value fails and shows why.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

// The scheduler and the advertised printer serve the whole suite, while each test has its own
// agent, token and directories. What a test does to a queue therefore lasts into the next one,
// which is why the tests use queues of their own or put them back.
class AgentExtensionsTest : public ::testing::Test {
 protected:
  // Assertions do not fit a suite-wide setup that every test must answer for, so failures are kept
  // as text in setup_error_ and SetUp fails each test with it.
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
    auto check = [](std::expected<void, std::string> r) {
      // The first error stays, since later ones often follow from it.
      if (!r && setup_error_.empty()) setup_error_ = r.error();
    };
    check(cups_->add_queue("label", std::string("Label Printer"), true));
    check(cups_->add_queue("paused", std::string("Paused Printer"), false));
    // Disabled means stopped but still accepting: a job sent there stays pending. Rejecting, as
    // for "closed" below, is the reverse: the queue is idle and refuses new jobs.
    check(cups_->set_queue("disable", "paused"));
    check(cups_->add_queue("closed", std::string("Closed Printer"), false));
    check(cups_->set_queue("reject", "closed"));
    // The first pair is spelled out to give the list its element type; the second takes it over.
    // With the same failing backend, abort-job ends the job, while stop-printer stops the queue
    // and keeps the job waiting.
    for (auto [name, policy] : {std::pair{"failing", "abort-job"}, {"jamming", "stop-printer"}}) {
      auto added = test_support::run_cups_script({"add-queue", cups_->dir(), name, name, "--fail"});
      if (!added && setup_error_.empty()) setup_error_ = added.error();
      auto set = test_support::run_cups_script({"lpadmin", cups_->dir(), "-p", name, "-o",
                                                std::string("printer-error-policy=") + policy});
      if (!set && setup_error_.empty()) setup_error_ = set.error();
    }
    auto port = dnssd_->add_printer(kIppPrinter);
    if (!port) {
      // Without a port there is no address to build the queue's URI from, so the setup ends here.
      if (setup_error_.empty()) setup_error_ = port.error();
      return;
    }
    // The queue is pointed at the printer's port on the loopback address, so printing to it does
    // not hang on finding the printer over DNS-SD.
    auto ipp = test_support::run_cups_script(
        {"add-ipp-queue", cups_->dir(), "ipplabel",
         "ipp://127.0.0.1:" + std::to_string(*port) + "/ipp/print", "IPP Label Printer"});
    if (!ipp && setup_error_.empty()) setup_error_ = ipp.error();
  }
  static void TearDownTestSuite() {
    // The reverse of the order they were started in. Both may be null after a failed setup, which
    // reset accepts.
    cups_.reset();
    dnssd_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // The directory must be there before write_lp_that_reopens puts its script in it.
    std::filesystem::create_directories(bin_.path());
  }

  void start_agent(const std::string& path = system_path()) {
    agent_ = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), path);
    ws_ = std::make_unique<WsClient>();
    token_ = token_of(ws_->request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }
  // `fields` is pasted in as it stands: either empty or JSON members led by a comma. For example,
  // type JobStatus with ,"job_id":"a" gives
  // {"type":"JobStatus","job_id":"a","session_token":"..."}. Nothing is escaped, so values must
  // not hold quotes or backslashes.
  std::string request(const std::string& type, const std::string& fields) {
    return ws_->request(R"({"type":")" + type + "\"" + fields + R"(,"session_token":")" + token_ +
                        "\"}");
  }
  // `options` follows the same rule as the fields of request: empty, or further members with a
  // leading comma.
  std::string print(const std::string& job_id, const std::string& printer,
                    const std::string& document, const std::string& options = "") {
    return request("Print", R"(,"job_id":")" + job_id + R"(","printer":")" + printer +
                                R"(","format":"pdf","data_base64":")" +
                                test_support::encode_base64(document) + "\"" + options);
  }
  std::string print_raw(const std::string& job_id, const std::string& printer,
                        const std::string& document) {
    return request("PrintRaw", R"(,"job_id":")" + job_id + R"(","printer":")" + printer +
                                   R"(","data_base64":")" + test_support::encode_base64(document) +
                                   "\"");
  }
  // The JobState reply, read.
  json::Value job_state(const std::string& job_id) {
    // The value returned holds views into the reply's text, so the text is kept in the member
    // rather than in a local. The next call replaces it: take what you need from one state before
    // asking for another.
    reply_ = request("JobStatus", R"(,"job_id":")" + job_id + "\"");
    auto value = json::read(reply_);
    EXPECT_TRUE(value.has_value()) << reply_;
    return value ? *value : json::Value{};
  }
  // Gives a copy of the text, which stays good after reply_ is replaced.
  std::string state_of(const std::string& job_id) { return text_of(job_state(job_id), "state"); }
  // Waits until the job's state is `state`; the last reply is kept in reply_.
  bool reaches(const std::string& job_id, const std::string& state,
               std::chrono::milliseconds timeout = 20s) {
    // Compares one reply per poll, so a state that passes between two polls can be missed. It
    // suits states that last, such as completed, held or aborted.
    return eventually([&] { return state_of(job_id) == state; }, timeout);
  }

  // A stand-in lp earlier in PATH that records its arguments, opens queue `reopen` (so that
  // the job CUPS refused a moment ago can go through), and runs the real lp.
  void write_lp_that_reopens(const std::string& reopen) {
    // Each argument goes on its own line, and each run overwrites the record of the one before.
    // cupsaccept must come before lp, or the queue would refuse the job again. With exec, lp's
    // output and exit status become the script's own, and the agent sees them as if it had run lp
    // directly.
    write_script(bin_.path() / "lp", "printf '%s\\n' \"$@\" > '" +
                                         (bin_.path() / "lp-args").string() +
                                         "'\ncupsaccept -h \"$CUPS_SERVER\" " + reopen + "\nexec " +
                                         real_lp() + " \"$@\"");
  }
  static std::string real_lp() {
    std::string out;
    run_program({"sh", "-c", "command -v lp"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string lp_args() { return read_file(bin_.path() / "lp-args"); }

  static inline std::unique_ptr<Dnssd> dnssd_;
  static inline std::unique_ptr<PrivateCups> cups_;
  static inline std::string setup_error_;
  // Declared before agent_, so destroyed after it: the agent is gone before its directories are.
  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<WsClient> ws_;
  std::string token_;
  // The last JobStatus reply: the text behind the value job_state returned, and what the failure
  // messages print.
  std::string reply_;
};

TEST_F(AgentExtensionsTest, DetailsFollowThePrinterListWithEachQueuesState) {
  start_agent();
  const std::string list = request("ListPrinters", "");  // the values read are views into it
  auto names = json::read(list);
  ASSERT_TRUE(names.has_value());
  const std::string reply = request("ListPrinterDetails", "");
  auto details = json::read(reply);
  ASSERT_TRUE(details.has_value()) << reply;
  EXPECT_EQ(text_of(*details, "type"), "PrinterDetails");
  ASSERT_NE(details->find("printers"), nullptr) << reply;
  // A reference into `details`, as are the pointers kept in by_queue; both `reply` and `details`
  // must outlive them.
  const auto& printers = details->find("printers")->as_array();

  // One per destination, in the order of Printers (printers advertised on the network by
  // this or another test may be among them).
  std::vector<std::string> detail_names;
  std::map<std::string, const json::Value*> by_queue;
  for (const auto& p : printers) {
    detail_names.push_back(text_of(p, "name"));
    by_queue[text_of(p, "queue")] = &p;
  }
  // Comparing whole lists checks the count, the names and the order at once.
  EXPECT_EQ(detail_names, strings_of(names->find("names"))) << reply;

  struct Expected {
    const char* queue;
    const char* name;
    bool is_default;
    const char* state;
    bool accepting;
    std::vector<std::string> reasons;
  };
  const Expected expected[] = {
      {"label", "Label Printer", true, "idle", true, {}},
      {"paused", "Paused Printer", false, "stopped", true, {"paused"}},
      {"closed", "Closed Printer", false, "idle", false, {}},
      {"ipplabel", "IPP Label Printer", false, "idle", true, {}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.queue);
    ASSERT_TRUE(by_queue.contains(e.queue)) << reply;
    const json::Value& p = *by_queue[e.queue];
    EXPECT_EQ(text_of(p, "name"), e.name);
    // The description names the type with the value, so a string "true" in place of the boolean
    // would not match.
    EXPECT_EQ(p.find("is_default")->describe(),
              e.is_default ? "boolean `true`" : "boolean `false`");
    EXPECT_EQ(text_of(p, "state"), e.state);
    EXPECT_EQ(p.find("accepting")->describe(), e.accepting ? "boolean `true`" : "boolean `false`");
    EXPECT_EQ(strings_of(p.find("reasons")), e.reasons);
  }
  // The raw queues have no driver; the driverless one tells what the printer told lpadmin.
  EXPECT_EQ(text_of(*by_queue["label"], "model"), "Local Raw Printer");
  // What the printer reports as its model and media is not fixed here; the checks are that a model
  // is given and that the current media is one of those supported.
  const json::Value& ipp = *by_queue["ipplabel"];
  EXPECT_NE(text_of(ipp, "model"), "") << reply;
  const std::string media = text_of(ipp, "media");
  const auto supported = strings_of(ipp.find("media_supported"));
  EXPECT_FALSE(media.empty()) << reply;
  EXPECT_NE(std::find(supported.begin(), supported.end(), media), supported.end()) << reply;
  // PWG self-describing names: class_size-name_WxHunit.
  for (const std::string& m : supported) {
    EXPECT_TRUE(m.ends_with("in") || m.ends_with("mm")) << m;
  }
}

TEST_F(AgentExtensionsTest, JobsAreFollowedToTheirEnd) {
  start_agent();
  // Just a header, a comment and an end mark. That is enough for the raw queues below, where no
  // filter reads the document.
  const std::string pdf = "%PDF-1.4\n% a label\n%%EOF\n";

  // Completed on a capture queue and on the IPP printer behind the driverless queue, whose
  // filters read the document: a real one.
  const std::string label =
      read_file(std::string(QUILLMAR_SOURCE_DIR) + "/clients/js/demo/sample-label.pdf");
  // Stops here if the sample could not be read, rather than failing later as a print problem.
  ASSERT_TRUE(label.starts_with("%PDF-"));
  for (const char* printer : {"Label Printer", "IPP Label Printer"}) {
    SCOPED_TRACE(printer);
    // Each printer gets its own id, so the second wait cannot be met by the first job's completed
    // state.
    const std::string id = std::string("done on ") + printer;
    ASSERT_EQ(print(id, printer, label), R"({"type":"Printed","job_id":")" + id + "\"}");
    // ippeveprinter takes its time over each page, as a printer would.
    EXPECT_TRUE(reaches(id, "completed", 90s)) << reply_;
  }

  // Pending on a stopped queue, then held by the administrator.
  ASSERT_EQ(print("waits", "Paused Printer", pdf), R"({"type":"Printed","job_id":"waits"})");
  // Asked once without polling: a stopped queue leaves the job pending from the start.
  EXPECT_EQ(state_of("waits"), "pending") << reply_;
  cups_job_t* jobs = nullptr;
  // The call below goes to the default connection, which this directs to the private scheduler.
  cupsSetServer(cups_->server().c_str());
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "paused", 0, CUPS_WHICHJOBS_ACTIVE);
  // "waits" is the agent's id, and lp and cancel need the scheduler's number. With exactly one
  // active job on the queue, that job must be the one just printed.
  ASSERT_EQ(count, 1);
  // Copied out before the list is freed.
  const int number = jobs[0].id;
  cupsFreeJobs(count, jobs);
  // With -i, lp changes an existing job instead of submitting one; -H hold keeps it from printing,
  // and the small -h names the scheduler.
  ASSERT_EQ(run_program({"lp", "-h", cups_->server(), "-i", std::to_string(number), "-H", "hold"}),
            0);
  EXPECT_TRUE(reaches("waits", "held")) << reply_;
  // Canceling checks the next state and also leaves the paused queue without an active job.
  EXPECT_EQ(run_program({"cancel", "-h", cups_->server(), std::to_string(number)}), 0);
  EXPECT_TRUE(reaches("waits", "canceled")) << reply_;

  // A failing backend: the job is aborted, or the printer stopped with the job waiting.
  ASSERT_EQ(print("fails", "failing", pdf), R"({"type":"Printed","job_id":"fails"})");
  EXPECT_TRUE(reaches("fails", "aborted")) << reply_;
  ASSERT_EQ(print("jams", "jamming", pdf), R"({"type":"Printed","job_id":"jams"})");
  // The job itself is not finished under stop-printer, so the sign to wait for is the reason, not
  // a final state. The strings are copied from the reply before the next poll replaces it.
  EXPECT_TRUE(eventually([&] {
    auto s = job_state("jams");
    auto reasons = strings_of(s.find("reasons"));
    return std::find(reasons.begin(), reasons.end(), "printer-stopped") != reasons.end();
  })) << reply_;
  // Matched as one run of text, which ties the state to this queue and also fixes the order of the
  // keys.
  EXPECT_NE(request("ListPrinterDetails", "")
                .find(R"("queue":"jamming","is_default":false,"state":"stopped")"),
            std::string::npos);

  // Ids this run did not print, and the same ids from another connection.
  EXPECT_EQ(request("JobStatus", R"(,"job_id":"never")"),
            R"({"type":"JobState","job_id":"never","state":"unknown","reasons":[]})");
  // Kept whole, to compare with what another connection is told about the same job.
  const std::string aborted = request("JobStatus", R"(,"job_id":"fails")");
  EXPECT_TRUE(
      aborted.starts_with(R"({"type":"JobState","job_id":"fails","state":"aborted","reasons":[)"))
      << aborted;
  // This connection never paired. It is answered when it sends the token from the first one and
  // refused without it, so the right to ask goes with the token and not with the connection.
  WsClient other;
  EXPECT_EQ(
      other.request(R"({"type":"JobStatus","job_id":"fails","session_token":")" + token_ + "\"}"),
      aborted);
  EXPECT_EQ(other.request(R"({"type":"JobStatus","job_id":"fails"})"),
            R"({"type":"Error","message":"not paired"})");
}

TEST_F(AgentExtensionsTest, RawDocumentsReachTheQueueUnchanged) {
  write_lp_that_reopens("reopening");
  ASSERT_TRUE(cups_->add_queue("reopening", std::string("Reopening"), false));
  ASSERT_TRUE(cups_->set_queue("reject", "reopening"));
  start_agent(bin_.path().string() + ":" + system_path());

  // Directly: CUPS takes it as a raw document.
  int before = cups_->last_job_id();
  EXPECT_EQ(print_raw("zpl", "Label Printer", kZpl), R"({"type":"Printed","job_id":"zpl"})");
  // `before` was read ahead of the print, so jobs left by earlier tests on the shared scheduler
  // are not taken for this one.
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "label");
  EXPECT_EQ(job->bytes, kZpl);
  // The raw type tells CUPS to hand the document on without filtering.
  EXPECT_EQ(cups_->job_attributes(job->job_id)["document-format"], "application/vnd.cups-raw");
  EXPECT_TRUE(reaches("zpl", "completed")) << reply_;

  // Through `lp -o raw` after the queue refused it; its private file is gone afterwards.
  before = cups_->last_job_id();
  EXPECT_EQ(print_raw("zpl via lp", "Reopening", kZpl),
            R"({"type":"Printed","job_id":"zpl via lp"})");
  job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->bytes, kZpl);
  // Only the start is compared, as the end of the file name differs from run to run. The "--" ends
  // lp's options, so what follows is read as a file.
  const std::string args = lp_args();
  EXPECT_TRUE(
      args.starts_with("-d\nreopening\n-o\nraw\n--\n" + tmp_.path().string() + "/quillmar-raw-"))
      << args;
  // Covers the files of both ways, since both prints have been through by now.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  // lp's request id tells the job.
  EXPECT_TRUE(reaches("zpl via lp", "completed")) << reply_;

  // No format check; the payload and the printer are checked as for Print.
  EXPECT_EQ(print_raw("z", "Label Printer", ""),
            R"x({"type":"Error","message":"print failed via printer driver (cupsPrintFile); OS )x"
            R"x(print-verb fallback also failed (lp exited with status exit status: 1)"})x");
  // Both the payload and the printer are wrong here, and the error is about the payload: it is
  // checked first. With its padding restored, as in the next request, "aGk=" decodes to "hi" and
  // the printer's name is what fails.
  EXPECT_EQ(request("PrintRaw", R"(,"job_id":"z","printer":"Nowhere","data_base64":"aGk")"),
            R"({"type":"Error","message":"invalid base64 payload: Invalid padding"})");
  EXPECT_EQ(request("PrintRaw", R"(,"job_id":"z","printer":"Nowhere","data_base64":"aGk=")"),
            R"({"type":"Error","message":"printer not found: Nowhere"})");
  ASSERT_TRUE(cups_->set_queue("reject", "reopening"));
}

TEST_F(AgentExtensionsTest, CopiesAndMediaReachCupsBothWays) {
  // A queue of its own, because "reopening" may already exist on the shared scheduler.
  write_lp_that_reopens("reopening2");
  ASSERT_TRUE(cups_->add_queue("reopening2", std::string("Reopening 2"), false));
  ASSERT_TRUE(cups_->set_queue("reject", "reopening2"));
  start_agent(bin_.path().string() + ":" + system_path());
  const std::string pdf = "%PDF-1.4\n% two labels\n%%EOF\n";
  const std::string options = R"(,"copies":2,"media":"na_index-4x6_4x6in")";

  // The first printer takes the job directly and the second through lp, so the arguments read
  // after the loop are those of the second print.
  for (const char* printer : {"Label Printer", "Reopening 2"}) {
    SCOPED_TRACE(printer);
    const int before = cups_->last_job_id();
    // The same id is used in both rounds and is accepted again; the jobs are told apart by the
    // scheduler's numbers.
    ASSERT_EQ(print("two", printer, pdf, options), R"({"type":"Printed","job_id":"two"})");
    auto job = cups_->wait_for_job_after(before);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->bytes, pdf);
    auto attributes = cups_->job_attributes(job->job_id);
    EXPECT_EQ(attributes["copies"], "2");
    EXPECT_EQ(attributes["media"], "na_index-4x6_4x6in");
    // Made a std::string so that the texts are compared and not two pointers.
    if (printer == std::string("Label Printer")) {
      // Submitted by the agent itself: titled with its submission file, as its owner.
      EXPECT_TRUE(attributes["job-name"].starts_with(tmp_.path().string() + "/quillmar-submit-"))
          << attributes["job-name"];
      EXPECT_EQ(attributes["job-originating-user-name"], cupsUser());
    }
  }
  // Cut at the temporary directory, where the varying file name begins; everything before it must
  // match in order.
  EXPECT_EQ(lp_args().substr(0, lp_args().find(tmp_.path().string())),
            "-d\nreopening2\n-n\n2\n-o\nmedia=na_index-4x6_4x6in\n--\n");

  // Bad values get their texts and print nothing.
  const int before = cups_->last_job_id();
  // Zero is just below the range, and "2" has a good value of the wrong type. The media text has a
  // space, which separates options in a CUPS option string: let through, "4x6 copies=9" could ask
  // for nine copies.
  const std::pair<std::string, std::string> bad[] = {
      {R"(,"copies":0)", "invalid copies: expected an integer from 1 to 999"},
      {R"(,"copies":"2")", "invalid copies: expected an integer from 1 to 999"},
      {R"(,"media":"4x6 copies=9")",
       "invalid media: expected a media name of 1 to 64 letters, digits, '.', '_' or '-'"},
  };
  for (const auto& [keys, text] : bad) {
    EXPECT_EQ(print("bad", "Label Printer", pdf, keys),
              R"({"type":"Error","message":")" + text + "\"}");
  }
  // That no job comes can only be watched for a while, so the wait is short; it covers all the
  // refused prints above at once.
  EXPECT_FALSE(cups_->wait_for_job_after(before, 500ms));
  ASSERT_TRUE(cups_->set_queue("reject", "reopening2"));
}

}  // namespace
}  // namespace quillmar::test_support
