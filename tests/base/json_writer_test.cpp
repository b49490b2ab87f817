/*
 * Checks the writing side of JSON: append_string quotes and escapes one string, and Writer builds
 * a whole document in a std::string through chained calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quillmar::json {
namespace {

struct WriteCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharactersOnly) {
  // OtherControls passes its length, as its text starts with a zero byte and would otherwise be
  // taken as empty.
  const WriteCase cases[] = {
      {"Plain", "abc", "\"abc\""},
      {"Empty", "", "\"\""},
      {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"ShortEscapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"OtherControls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"SlashAndDelete", "a/b\x7f", "\"a/b\x7f\""},
      {"NonAscii", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"LongRunThenEscape", std::string(70, 'x') + "\n", "\"" + std::string(70, 'x') + "\\n\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(JsonWriter, WritesCompactNestedValues) {
  std::string out;
  Writer w(out);
  // No call in the chain asks for a comma or colon; Writer places them itself, also after a nested
  // container has closed.
  w.begin_object().key("a").integer(-1).key("b").begin_array();
  w.string("x").boolean(true).null().begin_object().end_object().begin_array().end_array();
  w.end_array().key("c").boolean(false).end_object();
  EXPECT_EQ(out, R"({"a":-1,"b":["x",true,null,{},[]],"c":false})");
}

}  // namespace
}  // namespace quillmar::json
