/*
 * Feeds JSON texts to the pairing reader and records to the writer, and compares the results with
 * exact strings. Each text in the parameter table goes through outcome(), which turns either a
 * parsed record or an error into one line, so successes and faults share a single comparison. The
 * writer is checked against literal output first, then by passing what it wrote back to the
 * reader. The expected errors pin wording and position as well as the failure itself, so a change
 * in how the reader scans its input can break them.
 */
#include "pairing/persisted_pairing.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::pairing {
namespace {

// Flattens both results into one string. The "error: " and "code=" prefixes keep a fault from
// passing for a record.
std::string outcome(std::string_view text) {
  auto record = read_persisted_pairing(text);
  if (!record) return "error: " + record.error().text();
  return "code=" + record->code + " paired=" + (record->paired ? "true" : "false");
}

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup. Printing only the name keeps a failure from
// dumping the whole input, which exceeds 200,000 bytes in ExtraNestedDeep.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadPersistedPairing : public ::testing::TestWithParam<Case> {};

TEST_P(ReadPersistedPairing, ReadsTheRecordOrDescribesTheFault) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected);
}

// A std::string rather than a literal, so that the rows can join it to literals with +.
const std::string kNotARecord = ", expected struct PersistedPairing";

// Columns count the bytes consumed so far. A wrong scalar is reported at its last byte: in
// {"code":123456 the digits fill columns 9 to 14, hence 14. A list is reported before its bracket
// is consumed, hence 8 inside the object and 0 at the top. A repeated key fails at its closing
// quote, before its value is read. Unknown keys are skipped but must still be valid JSON, and
// skipped values word a trailing comma differently from the record itself. The 100,000 nested
// lists require skipping without a depth limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadPersistedPairing,
    ::testing::Values(
        Case{"Written", R"({"code":"123456","paired":true})", "code=123456 paired=true"},
        Case{"ReorderedWithExtra", R"({"paired":true,"code":"123456","extra":1})",
             "code=123456 paired=true"},
        Case{"AnyCode", R"({"code":"abc","paired":false})", "code=abc paired=false"},
        Case{"Whitespace", " {\n  \"code\" : \"1\",\n  \"paired\" : false\n}\n",
             "code=1 paired=false"},
        Case{"EscapedCode", R"({"code":"\u0031\u0032","paired":true})", "code=12 paired=true"},
        Case{"ExtraOfAnyShape",
             R"({"x":{"a":[null,true,-0,1.5e3,"s",{}]},"code":"c","paired":false})",
             "code=c paired=false"},
        Case{"ExtraHugeNumber", R"({"x":1e999,"code":"c","paired":false})", "code=c paired=false"},
        Case{"ExtraNestedDeep",
             R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                 R"(,"code":"c","paired":true})",
             "code=c paired=true"},
        Case{"Empty", "", "error: EOF while parsing a value at line 1 column 0"},
        Case{"NoPaired", R"({"code":"123456"})",
             "error: missing field `paired` at line 1 column 17"},
        Case{"NoCode", R"({"paired":true})", "error: missing field `code` at line 1 column 15"},
        Case{"CodeNumber", R"({"code":123456,"paired":false})",
             "error: invalid type: integer `123456`, expected a string at line 1 column 14"},
        Case{"CodeNull", R"({"code":null,"paired":false})",
             "error: invalid type: null, expected a string at line 1 column 12"},
        Case{"CodeList", R"({"code":["1"],"paired":false})",
             "error: invalid type: sequence, expected a string at line 1 column 8"},
        Case{"PairedString", R"({"code":"1","paired":"x"})",
             "error: invalid type: string \"x\", expected a boolean at line 1 column 24"},
        Case{"PairedNumber", R"({"code":"1","paired":1})",
             "error: invalid type: integer `1`, expected a boolean at line 1 column 22"},
        Case{"PairedBrokenIdent", R"({"code":"1","paired":tru})",
             "error: expected ident at line 1 column 25"},
        Case{"CodeTwice", R"({"code":"1","code":"2","paired":true})",
             "error: duplicate field `code` at line 1 column 18"},
        Case{"PairedTwice", R"({"paired":true,"paired":true})",
             "error: duplicate field `paired` at line 1 column 23"},
        Case{"String", R"("123456")",
             "error: invalid type: string \"123456\"" + kNotARecord + " at line 1 column 8"},
        Case{"Number", "123456",
             "error: invalid type: integer `123456`" + kNotARecord + " at line 1 column 6"},
        Case{"Boolean", "true",
             "error: invalid type: boolean `true`" + kNotARecord + " at line 1 column 4"},
        Case{"Null", "null", "error: invalid type: null" + kNotARecord + " at line 1 column 4"},
        Case{"List", R"(["123456",true])",
             "error: invalid type: sequence" + kNotARecord + " at line 1 column 0"},
        Case{"NotJson", "paired", "error: expected value at line 1 column 1"},
        Case{"TextAfter", R"({"code":"1","paired":true} x)",
             "error: trailing characters at line 1 column 28"},
        Case{"SecondObject", R"({"code":"1","paired":true}{})",
             "error: trailing characters at line 1 column 27"},
        Case{"Truncated", R"({"code":"123456","pai)",
             "error: EOF while parsing a string at line 1 column 21"},
        Case{"TruncatedAfterValue", R"({"code":"1","paired":true)",
             "error: EOF while parsing an object at line 1 column 25"},
        Case{"TrailingComma", R"({"code":"1","paired":true,})",
             "error: trailing comma at line 1 column 27"},
        Case{"ExtraListTrailingComma", R"({"x":[1,],"code":"1","paired":true})",
             "error: expected value at line 1 column 9"},
        Case{"ExtraObjectTrailingComma", R"({"x":{"a":1,},"code":"1","paired":true})",
             "error: key must be a string at line 1 column 13"},
        Case{"ExtraControlCharacter", "{\"x\":\"\x01\",\"code\":\"1\",\"paired\":true}",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 6"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Fixes the key order, the absence of spaces and the escapes. The code is text, so the leading
// zeros of 000001 survive.
TEST(WritePersistedPairing, WritesTheCompactForm) {
  EXPECT_EQ(write_persisted_pairing({"123456", true}), R"({"code":"123456","paired":true})");
  EXPECT_EQ(write_persisted_pairing({"123456", true}).size(), 31u);
  EXPECT_EQ(write_persisted_pairing({"000001", false}), R"({"code":"000001","paired":false})");
  EXPECT_EQ(write_persisted_pairing({"a\"b\\\n", true}), R"({"code":"a\"b\\\n","paired":true})");
}

// The last record holds a control character, a two-byte UTF-8 letter, a quote and a backslash. The
// reader refuses raw control characters, so the round trip works only if the writer escapes \x01.
// The empty code shows that neither side demands content.
TEST(WritePersistedPairing, ReadsBackWhatItWrote) {
  for (const PersistedPairing& record :
       {PersistedPairing{"123456", true}, PersistedPairing{"", false},
        PersistedPairing{"\x01 \xC3\xA9\"\\", true}}) {
    EXPECT_EQ(read_persisted_pairing(write_persisted_pairing(record)), record);
  }
}

}  // namespace
}  // namespace quillmar::pairing
