// The pure parts of printer details and job states; the scheduler's answers are tested
// against a real one in tests/integration.
#include "print/printer_details.h"

#include <gtest/gtest.h>

#include "print/job_status.h"

namespace quillmar::print {
namespace {

TEST(PrinterDetail, JoinsTheDestinationWithItsQueue) {
  const QueueStatus queue{5,
                          false,
                          {"media-empty-error", "paused"},
                          "Zebra ZD420",
                          "na_index-4x6_4x6in",
                          {"na_index-4x6_4x6in", "na_letter_8.5x11in"}};
  EXPECT_EQ(printer_detail({"Label Printer", "zebra", true}, &queue),
            (PrinterStatus{"Label Printer",
                           "zebra",
                           true,
                           "stopped",
                           false,
                           {"media-empty-error", "paused"},
                           "Zebra ZD420",
                           "na_index-4x6_4x6in",
                           {"na_index-4x6_4x6in", "na_letter_8.5x11in"}}));
}

TEST(PrinterDetail, NoneIsNotAReason) {
  const QueueStatus queue{4, true, {"none"}, "", "", {}};
  EXPECT_EQ(printer_detail({"", "q", false}, &queue),
            (PrinterStatus{"", "q", false, "printing", true, {}, "", "", {}}));
}

TEST(PrinterDetail, WithoutAQueueItIsIdleAndAccepting) {
  PrinterStatus discovered{"Discovered", "Discovered", false, "idle", true, {}, "", "", {}};
  discovered.network = true;
  EXPECT_EQ(printer_detail({"Discovered", "Discovered", false, false}, nullptr), discovered);
}

// Printers found on the network are marked, with a queue made for them or none yet;
// local queues are not.
TEST(PrinterDetail, MarksWhatDnsSdFound) {
  const QueueStatus queue{3, true, {}, "", "", {}};
  EXPECT_FALSE(printer_detail({"Office", "office", false, true, false}, &queue).network);
  EXPECT_TRUE(printer_detail({"Zebra (network)", "Zebra", false, true, true}, &queue).network);
  EXPECT_TRUE(printer_detail({"Zebra", "Zebra", false, false, false}, nullptr).network);
}

TEST(PrinterDetail, CarriesTheQueuesResolutionsAndMediaSizes) {
  QueueStatus queue{3, true, {}, "", "na_index-4x6_4x6in", {"na_index-4x6_4x6in"}};
  queue.resolution = Resolution{203, 203};
  queue.resolution_supported = {{203, 203}, {300, 300}};
  queue.media_cols = {{10160, 15240, Margins{100, 0, 100, 0}}};
  const auto detail = printer_detail({"Label", "label", false}, &queue);
  EXPECT_EQ(detail.resolution, (Resolution{203, 203}));
  EXPECT_EQ(detail.resolution_supported, queue.resolution_supported);
  EXPECT_EQ(
      detail.media_sizes,
      (std::vector<MediaSize>{{"na_index-4x6_4x6in", 10160, 15240, Margins{100, 0, 100, 0}}}));
}

TEST(MediaSizes, EachSupportedMediaWithTheMarginsOfItsSize) {
  using print::Margins;
  const std::vector<MediaCol> cols = {
      {21590, 27940, std::nullopt},                 // letter, without margins
      {12700, 17780, std::nullopt},                 // 5x7, never with margins
      {10160, 15240, Margins{0, 0, 0, 0}},          // 4x6, borderless
      {10160, 15240, Margins{318, 318, 318, 318}},  // 4x6 again: the first one counts
      {21590, 27940, Margins{102, 635, 1168, 635}},
      {5080, 2540, Margins{1, 2, 3, 4}},     // a size no supported media has
      {5876, 10160, Margins{590, 0, 0, 0}},  // a PPD's label, named custom_
      {5080, 2540, Margins{0, 0, 0, 0}},
  };
  const std::vector<std::string> supported = {
      "na_index-4x6_4x6in",  // PWG name
      "na_letter_8.5x11in",  // its first collection gives no margins, the next one does
      "iso_a4_210x297mm",    // no collection of its size: the printer does not say
      "4x6",                 // CUPS keyword
      "na_5x7_5x7in",        // described, but without margins
      "custom_min_1x1in",    // a range, not a media
      "custom_max_8.5x14in",
      "photo-glossy",  // no size
      // Fixed sizes as PPD and driverless queues name them.
      "custom_58.76x101.6mm_58.76x101.6mm",
      "custom_2x1in_2x1in",
  };
  const std::vector<MediaSize> expected = {
      {"na_index-4x6_4x6in", 10160, 15240, Margins{0, 0, 0, 0}},
      {"na_letter_8.5x11in", 21590, 27940, Margins{102, 635, 1168, 635}},
      {"4x6", 10160, 15240, Margins{0, 0, 0, 0}},
      {"na_5x7_5x7in", 12700, 17780, std::nullopt},
      {"custom_58.76x101.6mm_58.76x101.6mm", 5876, 10160, Margins{590, 0, 0, 0}},
      {"custom_2x1in_2x1in", 5080, 2540, Margins{1, 2, 3, 4}},
  };
  EXPECT_EQ(media_sizes(supported, cols), expected);
  EXPECT_TRUE(media_sizes({}, cols).empty());
}

TEST(ResolutionInDpi, DotsPerCentimetreAreConverted) {
  EXPECT_EQ(resolution_in_dpi(600, 300, false), (Resolution{600, 300}));
  EXPECT_EQ(resolution_in_dpi(80, 118, true), (Resolution{203, 300}));
  EXPECT_EQ(resolution_in_dpi(0, 0, true), (Resolution{0, 0}));
}

TEST(StateNames, PrinterAndJobStatesByTheirIppValues) {
  const std::pair<int, std::string_view> printers[] = {
      {3, "idle"}, {4, "printing"}, {5, "stopped"}, {0, "idle"}, {6, "idle"}};
  for (auto [value, name] : printers) EXPECT_EQ(printer_state_name(value), name) << value;
  const std::pair<int, std::string> jobs[] = {{3, "pending"},   {4, "held"},     {5, "processing"},
                                              {6, "stopped"},   {7, "canceled"}, {8, "aborted"},
                                              {9, "completed"}, {2, "unknown"},  {10, "unknown"}};
  for (const auto& [value, name] : jobs) EXPECT_EQ(job_state_name(value), name) << value;
}

}  // namespace
}  // namespace quillmar::print
