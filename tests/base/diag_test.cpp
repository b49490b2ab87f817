/*
 * Pins the exact text two helpers produce for messages: a system error with its number, and a
 * quoted, escaped string.
 */
#include "base/diag.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.h"

namespace quillmar {
namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(DiagQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(diag::quote("/home/a/pairing.json"), "\"/home/a/pairing.json\"");
  EXPECT_EQ(diag::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(diag::quote("x\ny\tz\x01"), "\"x\\ny\\tz\\u{1}\"");
}

}  // namespace
}  // namespace quillmar
