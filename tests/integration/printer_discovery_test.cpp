// Printer lookup on a desktop where avahi-daemon runs and a printer is advertised by
// DNS-SD: the scheduler's queues are asked afresh at every request, while the network
// browse runs in the background; what the agent lists is what cupsGetDests lists.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "print/destinations.h"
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

constexpr const char* kAdvertised = "Quillmar Network Printer";

// Calls check every 100 ms until it holds or the time is up; whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string names_reply(const std::vector<std::string>& names) {
  std::string out = R"({"type":"Printers","names":[)";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ",\"" : "\"") + names[i] + "\"";
  return out + "]}";
}

class PrinterDiscoveryTest : public ::testing::Test {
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
    for (auto [name, description, is_default] :
         {std::tuple{"labels", "Label Printer", true}, std::tuple{"Zeta", "Zeta", false},
          std::tuple{"aardvark", "Aardvark", false}}) {
      if (auto r = cups_->add_queue(name, std::string(description), is_default); !r) {
        setup_error_ = r.error();
      }
    }
    auto port = dnssd_->add_printer(kAdvertised);
    if (!port) setup_error_ = port.error();
    printer_port_ = port.value_or(0);
  }
  static void TearDownTestSuite() {
    cups_.reset();
    dnssd_.reset();
  }

  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(
        home_.path(), std::map<std::string, std::string>{{"CUPS_SERVER", cups_->server()},
                                                         {"TMPDIR", tmp_.path().string()}});
    std::filesystem::create_directories(agent_->data_dir());
    write_file(agent_->data_dir() / "pairing.json", R"({"code":"135790","paired":true})");
    agent_->start();
    ws_ = std::make_unique<WsClient>();
    token_ = token_of(ws_->request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }

  std::string list_printers() {
    return ws_->request(R"({"type":"ListPrinters","session_token":")" + token_ + "\"}");
  }
  std::string print(const std::string& printer, const std::string& format,
                    const std::string& document) {
    return ws_->request(R"({"type":"Print","job_id":"j","printer":")" + printer +
                        R"(","format":")" + format + R"(","data_base64":")" +
                        test_support::encode_base64(document) + R"(","session_token":")" + token_ +
                        "\"}");
  }

  int lpadmin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"lpadmin", "-h", cups_->server()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  static inline std::unique_ptr<Dnssd> dnssd_;
  static inline std::unique_ptr<PrivateCups> cups_;
  static inline int printer_port_ = 0;
  static inline std::string setup_error_;
  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<WsClient> ws_;
  std::string token_;
};

TEST_F(PrinterDiscoveryTest, DestinationsAreCupsGetDestsOwnInItsOrder) {
  ::setenv("CUPS_SERVER", cups_->server().c_str(), 1);
  cupsSetServer(cups_->server().c_str());
  auto ours = [] { return print::list_destinations(); };
  auto theirs = [] {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests(&dests);
    std::vector<print::PrintDestination> out;
    for (int i = 0; i < count; ++i) out.push_back(print::destination_from_cups(dests[i]));
    cupsFreeDests(count, dests);
    return out;
  };
  const std::vector<print::PrintDestination> expected = {
      {"Aardvark", "aardvark", false},
      {"Label Printer", "labels", true},
      {kAdvertised, "Quillmar_Network_Printer", false, /*scheduler_queue=*/false},
      {"Zeta", "Zeta", false},
  };
  EXPECT_TRUE(eventually([&] { return ours() == expected; })) << ours().size();
  // cupsGetDests's own browse has 250 ms to find the printer; give it a few tries. Its
  // destinations do not say which ones the scheduler has a queue for.
  auto without_queue_marks = [](std::vector<print::PrintDestination> destinations) {
    for (auto& d : destinations) d.scheduler_queue = true;
    return destinations;
  };
  EXPECT_TRUE(eventually([&] { return theirs() == without_queue_marks(expected); }, 5s))
      << theirs().size();
  EXPECT_EQ(print::default_printer(), expected[1]);
  EXPECT_EQ(print::find_printer_by_name(kAdvertised), expected[2]);
  EXPECT_EQ(print::find_printer_by_name("Quillmar_Network_Printer"), expected[2]);
  cupsSetServer(nullptr);
}

// A scheduler with no queues of its own, as on a fresh desktop: the advertised printer is
// still known to have no queue yet, so its first job goes where one is made for it.
TEST_F(PrinterDiscoveryTest, WithNoQueuesTheAdvertisedPrinterIsStillWithoutOne) {
  auto empty = PrivateCups::start();
  ASSERT_TRUE(empty) << empty.error();
  ::setenv("CUPS_SERVER", (*empty)->server().c_str(), 1);
  cupsSetServer((*empty)->server().c_str());
  const std::vector<print::PrintDestination> expected = {
      {kAdvertised, "Quillmar_Network_Printer", false, /*scheduler_queue=*/false},
  };
  EXPECT_TRUE(eventually([&] { return print::list_destinations() == expected; }))
      << print::list_destinations().size();
  cupsSetServer(nullptr);
}

TEST_F(PrinterDiscoveryTest, AnAdvertisedPrinterIsListedWhileItsServiceLasts) {
  start_agent();
  EXPECT_TRUE(eventually([&] {
    return list_printers() == names_reply({"Aardvark", "Label Printer", kAdvertised, "Zeta"});
  })) << list_printers();

  auto second = dnssd_->add_printer("Back Office Printer");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(eventually([&] {
    return list_printers() ==
           names_reply({"Aardvark", "Back Office Printer", "Label Printer", kAdvertised, "Zeta"});
  })) << list_printers();
  auto removed = dnssd_->remove_printer(*second);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(eventually([&] {
    return list_printers() == names_reply({"Aardvark", "Label Printer", kAdvertised, "Zeta"});
  })) << list_printers();
}

TEST_F(PrinterDiscoveryTest, QueueChangesInCupsAreSeenByTheVeryNextRequest) {
  start_agent();
  // The browse runs and has found the advertised printer.
  ASSERT_TRUE(eventually([&] { return list_printers().find(kAdvertised) != std::string::npos; }));

  auto added = cups_->add_queue("fresh", std::string("Fresh Queue"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(list_printers(),
            names_reply({"Aardvark", "Fresh Queue", "Label Printer", kAdvertised, "Zeta"}));
  const int before = cups_->last_job_id();
  const std::string pdf = "%PDF-1.4\n fresh label\n%%EOF\n";
  EXPECT_EQ(print("Fresh Queue", "pdf", pdf), R"({"type":"Printed","job_id":"j"})");
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "fresh");
  EXPECT_EQ(job->bytes, pdf);

  ASSERT_EQ(lpadmin({"-p", "fresh", "-D", "Renamed Queue"}), 0);
  // In the order of the queue names: aardvark, fresh, labels, ...
  EXPECT_EQ(list_printers(),
            names_reply({"Aardvark", "Renamed Queue", "Label Printer", kAdvertised, "Zeta"}));
  ASSERT_EQ(lpadmin({"-x", "fresh"}), 0);
  EXPECT_EQ(list_printers(), names_reply({"Aardvark", "Label Printer", kAdvertised, "Zeta"}));
  EXPECT_EQ(print("Renamed Queue", "pdf", pdf),
            R"({"type":"Error","message":"printer not found: Renamed Queue"})");
}

// A printer that only DNS-SD knows is printed to through a temporary queue that libcups asks
// the scheduler for at the first job, as with cupsGetDests before.
TEST_F(PrinterDiscoveryTest, APrinterWithoutQueueIsPrintedToThroughATemporaryQueue) {
  // The private scheduler has only its capture backend; the temporary queue talks IPP.
  const auto backends = std::filesystem::path(cups_->dir()) / "lib" / "backend";
  for (const char* scheme : {"ipp", "ipps"}) {
    std::error_code ec;
    std::filesystem::create_symlink("/usr/lib/cups/backend/ipp", backends / scheme, ec);
  }
  start_agent();
  ASSERT_TRUE(eventually([&] { return list_printers().find(kAdvertised) != std::string::npos; }));
  // PNG reaches the printer as it is; PDF would need the filters of cups-filters.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, '\x42');
  const auto documents_before = dnssd_->printer_documents(printer_port_).size();
  EXPECT_EQ(print(kAdvertised, "png", png), R"({"type":"Printed","job_id":"j"})");
  std::vector<std::string> documents;
  EXPECT_TRUE(eventually(
      [&] {
        documents = dnssd_->printer_documents(printer_port_);
        return documents.size() > documents_before &&
               std::ranges::any_of(documents,
                                   [&](const auto& file) { return read_file(file) == png; });
      },
      30s))
      << documents.size();
}

// A host on the network advertises the name of a local queue ("Label Printer", queue
// labels). Its queue name, Label_Printer, sorts before labels, yet the label goes to the
// local queue; the stranger is listed apart and reached by that name.
TEST_F(PrinterDiscoveryTest, AnAdvertisedLookAlikeNeverTakesALocalQueuesLabels) {
  const auto backends = std::filesystem::path(cups_->dir()) / "lib" / "backend";
  for (const char* scheme : {"ipp", "ipps"}) {
    std::error_code ec;
    std::filesystem::create_symlink("/usr/lib/cups/backend/ipp", backends / scheme, ec);
  }
  auto lookalike = dnssd_->add_printer("Label Printer");
  ASSERT_TRUE(lookalike) << lookalike.error();
  start_agent();
  EXPECT_TRUE(eventually([&] {
    return list_printers() == names_reply({"Aardvark", "Label Printer (network)", "Label Printer",
                                           kAdvertised, "Zeta"});
  })) << list_printers();

  const int before = cups_->last_job_id();
  const std::string pdf = "%PDF-1.4\n local label\n%%EOF\n";
  EXPECT_EQ(print("Label Printer", "pdf", pdf), R"({"type":"Printed","job_id":"j"})");
  auto job = cups_->wait_for_job_after(before);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "labels");
  EXPECT_EQ(job->bytes, pdf);

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\x43');
  EXPECT_EQ(print("Label Printer (network)", "png", png), R"({"type":"Printed","job_id":"j"})");
  EXPECT_TRUE(eventually(
      [&] {
        return std::ranges::any_of(dnssd_->printer_documents(*lookalike),
                                   [&](const auto& file) { return read_file(file) == png; });
      },
      30s));
  // The queue libcups made for it is still the stranger's, and still listed apart.
  EXPECT_EQ(list_printers(), names_reply({"Aardvark", "Label Printer (network)", "Label Printer",
                                          kAdvertised, "Zeta"}));
  const int after = cups_->last_job_id();
  EXPECT_EQ(print("Label Printer", "pdf", pdf), R"({"type":"Printed","job_id":"j"})");
  job = cups_->wait_for_job_after(after);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->queue, "labels");
  auto removed = dnssd_->remove_printer(*lookalike);
  EXPECT_TRUE(removed) << removed.error();
}

}  // namespace
}  // namespace quillmar::test_support
