#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::json {
namespace {

// Long runs are skipped with wide vectors in blocks of 128 bytes, once at least 1024
// bytes are left: every scan this CPU has finds each kind of special byte at every offset
// of a long string, and none in a plain one.
TEST(JsonScan, EveryScanFindsSpecialBytesInLongRuns) {
  using detail::Scan;
  constexpr std::size_t kLength = 3000;
  const std::string plain(kLength, 'Q');
  for (Scan scan : {Scan::kPortable, Scan::kAvx2}) {
    if (!detail::scan_available(scan)) continue;
    SCOPED_TRACE("scan " + std::to_string(static_cast<int>(scan)));
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{33}}) {
      EXPECT_EQ(detail::find_special_with(scan, plain, start), kLength);
    }
    for (char special : {'"', '\\', '\x00', '\x1f', '\n'}) {
      for (std::size_t at = 0; at < kLength; ++at) {
        std::string text = plain;
        text[at] = special;
        ASSERT_EQ(detail::find_special_with(scan, text, 0), at) << int{special} << " at " << at;
        // A second one further on is not found first.
        if (at + 700 < kLength) text[at + 700] = '"';
        ASSERT_EQ(detail::find_special_with(scan, text, 0), at) << int{special} << " at " << at;
        if (at > 5) {
          ASSERT_EQ(detail::find_special_with(scan, text, 5), at) << int{special} << " at " << at;
        }
      }
    }
    // Bytes just above the control range and with the high bit set are plain.
    std::string high = plain;
    for (std::size_t i = 0; i < kLength; ++i) high[i] = static_cast<char>(i % 2 ? 0x20 : 0xff);
    EXPECT_EQ(detail::find_special_with(scan, high, 0), kLength);
  }
}

}  // namespace
}  // namespace quillmar::json
