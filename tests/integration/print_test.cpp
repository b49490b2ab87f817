// Printer listing and print dispatch against a real, private CUPS scheduler whose raw
// queues store every job's bytes (scripts/cups).
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "print/destinations.h"
#include "print/dispatch.h"
#include "print/printer_lookup.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::print {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedJob;
using test_support::encode_base64;
using test_support::names_in;
using test_support::PrivateCups;
using test_support::ScopedEnv;
using test_support::system_path;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;
using namespace std::string_literals;

// Documents with their real signatures and every byte value after them; raw queues must
// pass them on unchanged.
std::string binary_tail() {
  std::string tail;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) tail.push_back(static_cast<char>(b));
  }
  return tail;
}
const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"s +
                         binary_tail() + "\n%%EOF\n";
const std::string kPng =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0"s + binary_tail();

class PrintTest : public ::testing::Test {
 protected:
  // Faults here are kept for SetUp to report: a failed SetUpTestSuite makes gtest skip the
  // tests, which ctest would count as skipped rather than failed.
  static void SetUpTestSuite() {
    root_ = new TempDir;
    setup_error_ = new std::string;
    auto started = PrivateCups::start();
    if (!started) {
      *setup_error_ = started.error();
      return;
    }
    cups_ = started->release();
    // Queues as CUPS will list them, sorted by queue name.
    struct Queue {
      const char* name;
      std::optional<std::string> description;
      bool make_default;
    };
    const Queue queues[] = {
        {"a_first", "twin_b", false},  // its description is another queue's name
        {"blank", "", false},
        {"closed", "Closed Printer", false},
        {"labels", "  Label Printer  ", true},
        {"plain", std::nullopt, false},
        {"twin_a", "Twin", false},
        {"twin_b", "Twin", false},
    };
    for (const Queue& q : queues) {
      auto added = cups_->add_queue(q.name, q.description, q.make_default);
      if (!added) {
        *setup_error_ = added.error();
        return;
      }
    }
    auto rejected = cups_->set_queue("reject", "closed");
    if (!rejected) *setup_error_ = rejected.error();
  }

  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(cups_ != nullptr && setup_error_->empty()) << "no scheduler: " << *setup_error_;
    tmp_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bin");
    tmpdir_.emplace("TMPDIR", (tmp_ / "tmp").string());
    // lp, a child, reads the scheduler from the environment; this thread's libcups from
    // cupsSetServer. A user's lpoptions or LPDEST would change the default: keep them out.
    server_.emplace("CUPS_SERVER", cups_->server());
    home_.emplace("HOME", (tmp_ / "home").string());
    lpdest_.emplace("LPDEST", std::nullopt);
    printer_.emplace("PRINTER", std::nullopt);
    cupsSetServer(cups_->server().c_str());
  }

  fs::path temp_dir() const { return tmp_ / "tmp"; }
  fs::path bin_dir() const { return tmp_ / "bin"; }

  // What the stand-in lps below note of the file they are given: "MODE PATH\n".
  fs::path lp_seen() const { return tmp_ / "lp-seen"; }

  // A PATH whose `lp` is the real one, run after it has noted its file (lp_seen), and with
  // `reopening`, run while that queue accepts jobs: the queue refuses CUPS's own submission
  // and takes the fallback's, as a printer that comes back would.
  std::string path_with_real_lp(const std::optional<std::string>& reopening) const {
    const std::string cups = "'" + std::string(QUILLMAR_SOURCE_DIR) + "/scripts/cups' ";
    const std::string args =
        reopening ? " '" + cups_->dir() + "' " + *reopening + " >/dev/null" : "";
    const std::string path = system_path();
    write_script(bin_dir() / "lp",
                 "for last; do :; done\nstat -c '%a %n' -- \"$last\" > '" + lp_seen().string() +
                     "'\n" + (reopening ? cups + "accept" + args + " || exit 99\n" : "") +
                     "PATH='" + path + "' lp \"$@\"\nstatus=$?\n" +
                     (reopening ? cups + "reject" + args + "\n" : "") + "exit $status");
    return bin_dir().string() + ":" + path;
  }
  std::string path_with_lp_reopening(const std::string& queue) const {
    return path_with_real_lp(queue);
  }

  // Dispatches and returns the job the capture backend stored for it.
  std::optional<CapturedJob> print_and_capture(std::optional<std::string_view> printer,
                                               std::string_view format,
                                               const std::string& document) {
    const int before = cups_->last_job_id();
    auto result = dispatch(printer, format, encode_base64(document));
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) return std::nullopt;
    return cups_->wait_for_job_after(before);
  }

  static TempDir* root_;
  static std::string* setup_error_;
  static PrivateCups* cups_;
  fs::path tmp_;
  std::optional<ScopedEnv> tmpdir_, server_, home_, lpdest_, printer_;
};

TempDir* PrintTest::root_ = nullptr;
std::string* PrintTest::setup_error_ = nullptr;
PrivateCups* PrintTest::cups_ = nullptr;

TEST_F(PrintTest, ListsEveryDescriptionInSchedulerOrder) {
  EXPECT_EQ(list_printer_names(),
            (std::vector<std::string>{"twin_b", "", "Closed Printer", "Label Printer", "plain",
                                      "Twin", "Twin"}));
}

TEST_F(PrintTest, FindsByDescriptionOrQueueNameFirstMatchWins) {
  const std::map<std::string, std::optional<std::string>> lookups = {
      {"Label Printer", "labels"},  // trimmed description
      {"labels", "labels"},         // queue name
      {"", "blank"},                // empty description
      {"plain", "plain"},           // no description: CUPS shows the queue name
      {"Twin", "twin_a"},           // the first of two with the same description
      {"twin_a", "twin_a"},         //
      {"twin_b", "a_first"},        // an earlier description beats a later queue name
      {"  Label Printer  ", std::nullopt},
      {"label printer", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& [lookup, queue] : lookups) {
    auto found = find_printer_by_name(lookup);
    if (!queue) {
      EXPECT_FALSE(found.has_value()) << lookup;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << lookup;
    EXPECT_EQ(found->queue_name, *queue) << lookup;
  }
  EXPECT_EQ(find_printer_by_name("Label Printer"),
            (PrintDestination{"Label Printer", "labels", true}));
}

TEST_F(PrintTest, DefaultPrinterIsTheSchedulersDefault) {
  EXPECT_EQ(default_printer(), (PrintDestination{"Label Printer", "labels", true}));
}

TEST_F(PrintTest, DocumentsReachTheQueueByteForByte) {
  struct Row {
    std::optional<std::string> printer;
    const char* format;
    const std::string* document;
    const char* queue;
  };
  const Row rows[] = {
      {"Label Printer", "pdf", &kPdf, "labels"},
      {"Label Printer", "png", &kPng, "labels"},
      {"twin_b", "pdf", &kPdf, "a_first"},
      {"Twin", "png", &kPng, "twin_a"},
      {std::nullopt, "pdf", &kPdf, "labels"},
      {std::nullopt, "png", &kPng, "labels"},
      {"", "pdf", &kPdf, "blank"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.printer.value_or("(default)") + " " + row.format);
    auto job = print_and_capture(row.printer, row.format, *row.document);
    ASSERT_TRUE(job.has_value()) << "nothing captured";
    EXPECT_EQ(job->queue, row.queue);
    EXPECT_TRUE(job->bytes == *row.document) << job->bytes.size() << " bytes captured";
  }
  // The submission files are gone and nothing went through the fallback.
  EXPECT_TRUE(names_in(temp_dir()).empty());
}

// Each thread gets its own libcups connection; CUPS_SERVER names the scheduler for them.
TEST_F(PrintTest, SeveralThreadsListAndPrintAtOnce) {
  const int before = cups_->last_job_id();
  constexpr int kThreads = 4, kJobsEach = 3;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &errors] {
      for (int j = 0; j < kJobsEach; ++j) {
        if (list_printer_names().size() != 7) errors[t] += "short list; ";
        const std::string document =
            kPdf + "thread " + std::to_string(t) + " job " + std::to_string(j);
        auto result = dispatch(t % 2 ? "Twin" : "labels", "pdf", encode_base64(document));
        if (!result) errors[t] += result.error() + "; ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");

  std::set<std::string> expected, received;
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kJobsEach; ++j) {
      expected.insert(kPdf + "thread " + std::to_string(t) + " job " + std::to_string(j));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    received.clear();
    for (const CapturedJob& job : cups_->captured()) {
      if (job.job_id > before) received.insert(job.bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_TRUE(names_in(temp_dir()).empty());
}

// Several threads print through one lookup, as the pool threads do, while another says
// the destinations changed: every label arrives once, on the queue it names.
TEST_F(PrintTest, SeveralThreadsPrintThroughOneLookupWhileItIsToldOfChanges) {
  const int before = cups_->last_job_id();
  PrinterLookup lookup;
  constexpr int kThreads = 4, kJobsEach = 4;
  std::vector<std::string> errors(kThreads);
  std::atomic<bool> printing = true;
  std::thread changes([&] {
    for (int i = 0; i < 1000 && printing; ++i) {
      lookup.note_change();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &errors, &lookup] {
      for (int j = 0; j < kJobsEach; ++j) {
        const std::string document = kPdf + "lookup " + std::to_string(t) + "/" + std::to_string(j);
        auto printer = t % 2 ? std::optional<std::string_view>("Twin") : std::nullopt;
        auto result = dispatch(lookup, printer, "pdf", encode_base64(document));
        if (!result) errors[t] += result.error() + "; ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  printing = false;
  changes.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");

  std::map<std::string, std::string> expected, received;  // document: queue
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kJobsEach; ++j) {
      expected[kPdf + "lookup " + std::to_string(t) + "/" + std::to_string(j)] =
          t % 2 ? "twin_a" : "labels";
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t jobs = 0;
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    received.clear();
    jobs = 0;
    for (const CapturedJob& job : cups_->captured()) {
      if (job.job_id <= before) continue;
      received[job.bytes] = job.queue;
      ++jobs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_EQ(jobs, expected.size());
  EXPECT_TRUE(names_in(temp_dir()).empty());
}

// Many pieces, directly (through a FIFO, as it is larger than a pipe) and through the
// fallback after the rejecting queue has refused the FIFO's job.
TEST_F(PrintTest, ALargeDocumentArrivesWhole) {
  std::string big = kPdf;
  while (big.size() < (6u << 20)) big += big.substr(0, 1 << 20);
  big += "odd tail";
  ScopedEnv path("PATH", path_with_lp_reopening("closed"));
  for (const char* printer : {"labels", "closed"}) {
    SCOPED_TRACE(printer);
    auto job = print_and_capture(printer, "pdf", big);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->queue, printer);
    EXPECT_EQ(job->bytes.size(), big.size());
    EXPECT_TRUE(job->bytes == big);
    // Printed once: no second submission follows the first.
    EXPECT_FALSE(cups_->wait_for_job_after(job->job_id, std::chrono::milliseconds(500)));
    // The FIFO is gone, and so is the fallback file once lp has exited.
    EXPECT_TRUE(names_in(temp_dir()).empty());
  }
}

// The document is decoded in pieces of 192 KiB, and goes to CUPS through a file up to
// 1 MiB and through a FIFO beyond: sizes on either side of each boundary reach the queue
// whole, directly and through the fallback.
TEST_F(PrintTest, DocumentsAroundThePieceSizeArriveWholeBothWays) {
  constexpr std::size_t kPiece = 192 * 1024, kPipe = 1 << 20;
  ScopedEnv path("PATH", path_with_lp_reopening("closed"));
  for (std::size_t size : {kPiece - 1, kPiece, kPiece + 1, kPiece + 2, 2 * kPiece - 1,
                           2 * kPiece + 3, 3 * kPiece, kPipe - 1, kPipe, kPipe + 1, kPipe + 2}) {
    std::string document = kPdf;
    for (std::size_t i = document.size(); i < size; ++i) {
      document.push_back(static_cast<char>((i * 7 + i / 4096) & 0xff));
    }
    document.resize(size);
    for (const char* printer : {"labels", "closed"}) {
      SCOPED_TRACE(std::to_string(size) + " bytes to " + printer);
      auto job = print_and_capture(printer, "pdf", document);
      ASSERT_TRUE(job.has_value()) << "nothing captured";
      EXPECT_EQ(job->queue, printer);  // the fallback prints on the chosen queue too
      EXPECT_EQ(job->bytes.size(), document.size());
      EXPECT_TRUE(job->bytes == document);
    }
  }
}

// Limits the size of files this process writes, with SIGXFSZ ignored so that writing past
// the limit fails with EFBIG instead of ending the process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// Writing fails part of the way through a file, in its second piece: the fallback's file
// for a queue that refuses the job reports the OS error, the partial file is removed, and
// no job is created. Neither a document up to 1 MiB sent from memory nor one larger than a
// pipe, which goes to CUPS through a FIFO, is stopped by a file size limit: both print and
// leave nothing behind.
TEST_F(PrintTest, AWriteFailingPartWayFailsBothWays) {
  struct Row {
    const char* name;
    const char* printer;
    std::size_t document_size;
    rlim_t file_size_limit;
    bool printed;
  };
  const Row rows[] = {
      {"the fallback's file, in the second piece", "closed", 1u << 20, 300 * 1024, false},
      {"from memory", "labels", 1u << 20, 300 * 1024, true},
      {"past the pipe size", "labels", 6u << 20, 5u << 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = cups_->last_job_id();
    const std::string document(row.document_size, '\x42');
    std::expected<std::optional<JobRef>, std::string> result;
    {
      ScopedFileSizeLimit limit(row.file_size_limit);
      ScopedEnv path("PATH", path_with_real_lp(std::nullopt));
      result = dispatch(row.printer, "pdf", encode_base64(document));
    }
    if (row.printed) {
      ASSERT_TRUE(result.has_value()) << result.error();
      auto job = cups_->wait_for_job_after(before);
      ASSERT_TRUE(job.has_value());
      EXPECT_TRUE(job->bytes == document) << job->bytes.size() << " bytes captured";
      EXPECT_FALSE(cups_->wait_for_job_after(job->job_id, std::chrono::milliseconds(500)));
      EXPECT_TRUE(names_in(temp_dir()).empty());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "print failed via printer driver (cupsPrintFile); OS print-verb fallback also "
              "failed (File too large (os error 27))");
    // lp never ran: there was no whole file to give it.
    EXPECT_FALSE(fs::exists(lp_seen()));
    EXPECT_TRUE(names_in(temp_dir()).empty());
    EXPECT_FALSE(cups_->wait_for_job_after(before, std::chrono::milliseconds(300)).has_value());
  }
}

// An empty payload is a valid, empty document and is submitted like any other; CUPS and
// lp both refuse an empty file, so both failures come back, and neither file stays.
TEST_F(PrintTest, EmptyDocumentIsSubmittedAndRefusedByCupsAndLp) {
  const int before = cups_->last_job_id();
  auto result = dispatch("labels", "pdf", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "print failed via printer driver (cupsPrintFile); OS print-verb fallback also failed "
            "(lp exited with status exit status: 1)");
  EXPECT_TRUE(names_in(temp_dir()).empty());
  EXPECT_FALSE(cups_->wait_for_job_after(before, std::chrono::milliseconds(300)).has_value());
}

// Large payloads are checked while the printer is looked up; the faults still come in the
// same order: format, payload, printer.
TEST_F(PrintTest, UnknownPrinterAndBadInputWriteNoFile) {
  const std::string large = encode_base64(std::string(6u << 20, 'L'));
  struct Row {
    const char* name;
    const char* printer;
    const char* format;
    std::string payload;
    std::string error;
  };
  const Row rows[] = {
      {"unknown printer", "nope", "pdf", encode_base64(kPdf), "printer not found: nope"},
      {"unknown printer, large", "nope", "pdf", large, "printer not found: nope"},
      {"format", "nope", "jpg", "aGk",
       "unsupported format 'jpg' (expected one of [\"png\", \"pdf\"])"},
      {"payload", "nope", "pdf", "aGk", "invalid base64 payload: Invalid padding"},
      {"payload, large", "nope", "pdf", large + "aGk", "invalid base64 payload: Invalid padding"},
      {"payload, large, known printer", "labels", "pdf", "*" + large.substr(1),
       "invalid base64 payload: Invalid symbol 42, offset 0."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = dispatch(row.printer, row.format, row.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
  EXPECT_TRUE(names_in(temp_dir()).empty());
}

// What the stand-in lp of path_with_lp_reopening saw: the fallback file, named for its
// format, mode 0600, and gone once lp has exited.
void expect_fallback_file_seen_and_gone(const fs::path& seen_record, const fs::path& dir,
                                        const std::string& extension) {
  const std::string seen = test_support::read_whole_file(seen_record);
  const std::size_t space = seen.find(' ');
  ASSERT_NE(space, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, space), "600");
  const fs::path file = seen.substr(space + 1, seen.size() - space - 2);
  const std::string name = file.filename().string();
  EXPECT_EQ(file.parent_path(), dir);
  EXPECT_TRUE(name.starts_with("quillmar-print-") && name.ends_with("." + extension)) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 15), name.size() - 4) << name;
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(PrintTest, AJobRefusedByCupsGoesThroughLpToTheSameQueue) {
  ScopedEnv path("PATH", path_with_lp_reopening("closed"));
  const int before = cups_->last_job_id();
  auto result = dispatch("Closed Printer", "png", encode_base64(kPng));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job.has_value()) << "nothing captured";
  EXPECT_EQ(job->queue, "closed");
  EXPECT_TRUE(job->bytes == kPng);
  expect_fallback_file_seen_and_gone(lp_seen(), temp_dir(), "png");
}

// The real `lp` asked for the refusing queue is refused too; the default printer (labels)
// never sees the job, and the web app is told so.
TEST_F(PrintTest, ARefusingQueuesJobNeverReachesTheDefaultPrinter) {
  ScopedEnv path("PATH", path_with_real_lp(std::nullopt));
  const int before = cups_->last_job_id();
  auto result = dispatch("Closed Printer", "pdf", encode_base64(kPdf));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "print failed via printer driver (cupsPrintFile); OS print-verb fallback also failed "
            "(lp exited with status exit status: 1)");
  EXPECT_FALSE(cups_->wait_for_job_after(before, std::chrono::seconds(1)).has_value());
  expect_fallback_file_seen_and_gone(lp_seen(), temp_dir(), "pdf");
}

TEST_F(PrintTest, FallbackFailuresAreReportedWithTheDriverError) {
  write_script(bin_dir() / "lp-exit-1", "exit 1");
  write_script(bin_dir() / "lp-killed", "kill -KILL $$");
  write_script(bin_dir() / "lp-args", "printf '%s\\n' $# \"$@\" > '" +
                                          (tmp_ / "lp-args.txt").string() +
                                          "'\nfor last; do :; done\n/bin/cp -- \"$last\" '" +
                                          (tmp_ / "lp-copy").string() + "'\nexit 0");
  write_file(bin_dir() / "lp-not-executable", "#!/bin/sh\nexit 0\n");

  struct Row {
    const char* stand_in;  // copied to bin/lp; nullptr for no lp at all
    std::string fallback_text;
  };
  const Row rows[] = {
      {"lp-exit-1", "lp exited with status exit status: 1"},
      {"lp-killed", "lp exited with status signal: 9 (SIGKILL)"},
      {nullptr, "failed to invoke OS print verb (lp): No such file or directory (os error 2)"},
      {"lp-not-executable", "failed to invoke OS print verb (lp): Permission denied (os error 13)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stand_in ? row.stand_in : "(no lp)");
    fs::remove(bin_dir() / "lp");
    if (row.stand_in) fs::copy_file(bin_dir() / row.stand_in, bin_dir() / "lp");
    ScopedEnv path("PATH", (bin_dir() / "none").string() + ":" + bin_dir().string());
    auto result = dispatch("closed", "pdf", encode_base64(kPdf));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "print failed via printer driver (cupsPrintFile); OS print-verb "
              "fallback also failed (" +
                  row.fallback_text + ")");
  }

  // lp gets the chosen queue, then the fallback file's full path after "--".
  fs::remove(bin_dir() / "lp");
  fs::copy_file(bin_dir() / "lp-args", bin_dir() / "lp");
  {
    ScopedEnv path("PATH", bin_dir().string());
    auto result = dispatch("closed", "pdf", encode_base64(kPdf));
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  const std::string args = test_support::read_whole_file(tmp_ / "lp-args.txt");
  const std::string head = "4\n-d\nclosed\n--\n";
  ASSERT_TRUE(args.starts_with(head) && args.ends_with(".pdf\n")) << args;
  const std::string file = args.substr(head.size(), args.size() - head.size() - 1);
  EXPECT_TRUE(file.starts_with(temp_dir().string() + "/quillmar-print-")) << file;
  EXPECT_TRUE(test_support::read_whole_file(tmp_ / "lp-copy") == kPdf);

  // Once lp has exited its fallback file is gone, whether lp printed or failed; so is every
  // submission file.
  EXPECT_TRUE(names_in(temp_dir()).empty());
}

// Neither a file nor a FIFO can be made there. A document up to 1 MiB needs neither on
// its way to CUPS, and prints; the fallback's file and a larger document's FIFO and file
// fail with the OS error.
TEST_F(PrintTest, UnwritableTemporaryDirectoryFailsWhereAFileIsNeeded) {
  ScopedEnv tmpdir("TMPDIR", (tmp_ / "missing").string());
  struct Row {
    const char* printer;
    std::size_t size;
    const char* driver_error;  // nullptr: printed
  };
  const Row rows[] = {
      {"labels", kPdf.size(), nullptr},
      {"labels", std::size_t{1} << 20, nullptr},
      {"closed", kPdf.size(), "cupsPrintFile"},
      {"labels", std::size_t{2} << 20, "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " bytes to " + row.printer);
    std::string document = kPdf;
    document.resize(row.size, 'x');
    const int before = cups_->last_job_id();
    auto result = dispatch(row.printer, "pdf", encode_base64(document));
    if (row.driver_error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error();
      auto job = cups_->wait_for_job_after(before);
      ASSERT_TRUE(job.has_value());
      EXPECT_TRUE(job->bytes == document) << job->bytes.size() << " bytes captured";
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "print failed via printer driver ("s + row.driver_error +
                                  "); OS print-verb fallback also failed (No such file or "
                                  "directory (os error 2))");
  }
}

// Queues added, renamed, removed and the default changed while a lookup knows the list:
// each Print right after a change reaches the queue a fresh list names, or gets the answer
// a fresh list gives. The lookup keeps its list for an hour here, so every right answer
// comes from what it checks, not from the list growing old: trusting the list, or asking
// the scheduler after the one queue it found each time.
struct LookupAges {
  const char* name;
  std::chrono::seconds trusted;
  std::chrono::seconds checked;
};

class LookupAfterChangesTest : public ::testing::TestWithParam<LookupAges> {
 protected:
  // One home for the suite: libcups reads HOME once per thread, when it first needs it.
  static void SetUpTestSuite() { home_root_ = new TempDir; }
  static void TearDownTestSuite() {
    delete home_root_;
    home_root_ = nullptr;
  }
  void SetUp() override {
    fs::remove_all(home());
    auto started = PrivateCups::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    cups_ = std::move(*started);
    cupsSetServer(cups_->server().c_str());
    fs::create_directories(home() / ".cups");
    ASSERT_TRUE(cups_->add_queue("alpha", std::string("Shipping"), true));
    // An lp that fails: a Print that went to the fallback would say so.
    fs::create_directories(tmp_.path() / "bin");
    write_script(tmp_.path() / "bin" / "lp", "exit 3");
    path_.emplace("PATH", (tmp_.path() / "bin").string() + ":" + system_path());
  }
  void TearDown() override { cupsSetServer(nullptr); }

  static fs::path home() { return home_root_->path() / "home"; }
  void lpadmin(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"lpadmin", cups_->dir()};
    all.insert(all.end(), args.begin(), args.end());
    auto done = test_support::run_cups_script(all);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // The queue a Print reached, or the Print's error.
  std::string print(std::optional<std::string_view> printer) {
    const int before = cups_->last_job_id();
    const std::string document = kPdf + "to " + std::string(printer.value_or("(default)"));
    auto result = dispatch(lookup_, printer, "pdf", encode_base64(document));
    if (!result) return "error: " + result.error();
    auto job = cups_->wait_for_job_after(before);
    if (!job) return "nothing captured";
    if (job->bytes != document) return "other bytes on " + job->queue;
    return job->queue;
  }

  TempDir tmp_;
  std::unique_ptr<PrivateCups> cups_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv server_{"CUPS_SERVER", std::nullopt};
  ScopedEnv home_{"HOME", home().string()};
  ScopedEnv lpdest_{"LPDEST", std::nullopt};
  ScopedEnv printer_{"PRINTER", std::nullopt};
  std::optional<ScopedEnv> path_;
  PrinterLookup lookup_{GetParam().trusted, GetParam().checked};
  static TempDir* home_root_;
};

TempDir* LookupAfterChangesTest::home_root_ = nullptr;

TEST_P(LookupAfterChangesTest, EachPrintRightAfterAChangeIsAnsweredAsAFreshListWould) {
  EXPECT_EQ(print("Shipping"), "alpha");
  EXPECT_EQ(print(std::nullopt), "alpha");

  // Added: not in the list, so the lookup looks again.
  ASSERT_TRUE(cups_->add_queue("beta", std::string("Returns")));
  EXPECT_EQ(print("Returns"), "beta");
  EXPECT_EQ(print("beta"), "beta");

  // The scheduler's default changes.
  lpadmin({"-d", "beta"});
  EXPECT_EQ(print(std::nullopt), "beta");
  ASSERT_TRUE(lookup_.find_default());
  EXPECT_EQ(lookup_.find_default()->queue_name, "beta");

  // Renamed: deleted, and added under another name with the same description.
  lpadmin({"-x", "alpha"});
  ASSERT_TRUE(cups_->add_queue("alpha_new", std::string("Shipping")));
  EXPECT_EQ(print("Shipping"), "alpha_new");
  EXPECT_EQ(print("alpha"), "error: printer not found: alpha");

  // Removed, the default with it.
  lpadmin({"-x", "beta"});
  EXPECT_EQ(print("Returns"), "error: printer not found: Returns");
  EXPECT_EQ(print(std::nullopt), "error: no default printer configured on this system");
  EXPECT_FALSE(lookup_.find_default());

  // The user's own default, in lpoptions, and then in the environment.
  ASSERT_TRUE(cups_->add_queue("gamma", std::string("Gamma")));
  EXPECT_EQ(print("Gamma"), "gamma");
  write_file(home() / ".cups" / "lpoptions", "Default alpha_new\n");
  EXPECT_EQ(print(std::nullopt), "alpha_new");
  {
    ScopedEnv lpdest("LPDEST", "gamma");
    EXPECT_EQ(print(std::nullopt), "gamma");
  }
  write_file(home() / ".cups" / "lpoptions", "Default gamma\n");
  EXPECT_EQ(print(std::nullopt), "gamma");

  // A description changed: the queue still takes its queue name, and the old description
  // finds it no more once the lookup asks after it or looks again.
  lpadmin({"-p", "gamma", "-D", "Gamma Two"});
  EXPECT_EQ(print("gamma"), "gamma");
  EXPECT_EQ(print("Gamma Two"), "gamma");
}

INSTANTIATE_TEST_SUITE_P(
    Ages, LookupAfterChangesTest,
    ::testing::Values(LookupAges{"Trusted", std::chrono::hours(1), std::chrono::hours(1)},
                      LookupAges{"Checked", std::chrono::seconds(0), std::chrono::hours(1)}),
    [](const auto& row) { return std::string(row.param.name); });

// A scheduler with no queues at all.
class EmptySchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PrivateCups::start();
    if (started) {
      cups_ = started->release();
    } else {
      setup_error_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cups_, nullptr) << "no scheduler: " << (setup_error_ ? *setup_error_ : "");
    cupsSetServer(cups_->server().c_str());
  }
  void TearDown() override { cupsSetServer(nullptr); }
  static PrivateCups* cups_;
  static std::string* setup_error_;
  ScopedEnv lpdest_{"LPDEST", std::nullopt};
  ScopedEnv printer_{"PRINTER", std::nullopt};
};

PrivateCups* EmptySchedulerTest::cups_ = nullptr;
std::string* EmptySchedulerTest::setup_error_ = nullptr;

TEST_F(EmptySchedulerTest, NothingIsListedAndNoPrinterIsFound) {
  EXPECT_TRUE(list_printer_names().empty());
  EXPECT_FALSE(default_printer().has_value());
  EXPECT_FALSE(find_printer_by_name("").has_value());

  // Small payloads, and large ones checked while the printer is looked up.
  for (const std::string& payload :
       {std::string("aGk="), encode_base64(std::string(5u << 20, 'e'))}) {
    SCOPED_TRACE(payload.size());
    auto named = dispatch("x", "pdf", payload);
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error(), "printer not found: x");
    auto unnamed = dispatch(std::nullopt, "png", payload);
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_EQ(unnamed.error(), "no default printer configured on this system");
  }
}

TEST_F(EmptySchedulerTest, AnUnreachableSchedulerLooksEmpty) {
  cupsSetServer((cups_->dir() + "/no-such.sock").c_str());
  EXPECT_TRUE(list_printer_names().empty());
  EXPECT_FALSE(default_printer().has_value());
  EXPECT_FALSE(find_printer_by_name("labels").has_value());
}

}  // namespace
}  // namespace quillmar::print
