// The parts of dispatch that need no scheduler; tests/integration/print_test.cpp covers the
// rest against a private CUPS.
#include "print/dispatch.h"

#include <gtest/gtest.h>

namespace quillmar::print {
namespace {

TEST(DispatchFormat, NamesTheFormatAsReceivedAndTheAcceptedOnes) {
  EXPECT_EQ(unsupported_format_text("jpg"),
            "unsupported format 'jpg' (expected one of [\"png\", \"pdf\"])");
  EXPECT_EQ(unsupported_format_text(""),
            "unsupported format '' (expected one of [\"png\", \"pdf\"])");
}

TEST(DispatchFormat, IsCheckedExactlyAndBeforeThePayload) {
  // The payload is invalid base64 too, so getting the format error back shows which check runs
  // first. Case, stray spaces and extra letters each make a different format: nothing is trimmed
  // or folded.
  for (const char* format : {"PDF", "Png", "jpg", " pdf", "pdf ", "", "pdfx"}) {
    auto result = dispatch(std::nullopt, format, "not base64 at all");
    ASSERT_FALSE(result.has_value()) << format;
    EXPECT_EQ(result.error(), unsupported_format_text(format));
  }
}

TEST(DispatchPayload, IsDecodedBeforeAnyPrinterIsLookedUp) {
  struct Row {
    const char* payload;
    const char* text;
  };
  // In the last row 'h' is symbol 33, binary 100001. One output byte needs only its top two bits,
  // so the low four, 0001, should be zero and are not.
  const Row rows[] = {
      {"aGk", "invalid base64 payload: Invalid padding"},
      {"aG\nk=", "invalid base64 payload: Invalid symbol 10, offset 2."},
      {"A", "invalid base64 payload: Invalid input length: 1"},
      {"Zh==",
       "invalid base64 payload: Invalid last symbol 0x68 ('h') at offset 1, decoded as "
       "0b00100001."},
  };
  for (const Row& row : rows) {
    // The format is valid here, so the payload fault must win over the unknown printer name.
    auto result = dispatch("no such printer", "pdf", row.payload);
    ASSERT_FALSE(result.has_value()) << row.payload;
    EXPECT_EQ(result.error(), row.text);
  }
}

}  // namespace
}  // namespace quillmar::print
