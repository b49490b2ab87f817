// The pure parts of printer details and job states; the scheduler's answers are tested
// against a real one in tests/integration.
#include "print/printer_details.h"

#include <gtest/gtest.h>

#include "print/job_status.h"

namespace quillmar::print {
namespace {

TEST(PrinterDetail, JoinsTheDestinationWithItsQueue) {
  const QueueStatus queue{5, false, {"media-empty-error", "paused"}, "Zebra ZD420",
                          "na_index-4x6_4x6in", {"na_index-4x6_4x6in", "na_letter_8.5x11in"}};
  EXPECT_EQ(printer_detail({"Label Printer", "zebra", true}, &queue),
            (protocol::PrinterDetail{"Label Printer", "zebra", true, "stopped", false,
                                     {"media-empty-error", "paused"}, "Zebra ZD420",
                                     "na_index-4x6_4x6in",
                                     {"na_index-4x6_4x6in", "na_letter_8.5x11in"}}));
}

TEST(PrinterDetail, NoneIsNotAReason) {
  const QueueStatus queue{4, true, {"none"}, "", "", {}};
  EXPECT_EQ(printer_detail({"", "q", false}, &queue),
            (protocol::PrinterDetail{"", "q", false, "printing", true, {}, "", "", {}}));
}

TEST(PrinterDetail, WithoutAQueueItIsIdleAndAccepting) {
  EXPECT_EQ(printer_detail({"Discovered", "Discovered", false}, nullptr),
            (protocol::PrinterDetail{"Discovered", "Discovered", false, "idle", true, {}, "", "",
                                     {}}));
}

TEST(StateNames, PrinterAndJobStatesByTheirIppValues) {
  const std::pair<int, std::string_view> printers[] = {
      {3, "idle"}, {4, "printing"}, {5, "stopped"}, {0, "idle"}, {6, "idle"}};
  for (auto [value, name] : printers) EXPECT_EQ(printer_state_name(value), name) << value;
  const std::pair<int, std::string> jobs[] = {
      {3, "pending"}, {4, "held"},      {5, "processing"}, {6, "stopped"}, {7, "canceled"},
      {8, "aborted"}, {9, "completed"}, {2, "unknown"},    {10, "unknown"}};
  for (const auto& [value, name] : jobs) EXPECT_EQ(job_state_name(value), name) << value;
}

}  // namespace
}  // namespace quillmar::print
