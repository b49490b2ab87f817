/*
 * Checks the JSON reader from both sides: the exact text and position of its faults, and what a
 * successful read keeps. One table of bad inputs runs through read(), check_value() and
 * shallow_value(), which must agree word for word; skip_value() has its own table, because it
 * words or places some faults differently. A Reader takes one value from its input, and finish()
 * then refuses anything but whitespace behind it. Strings are tested at many offsets, since those
 * without escapes are views into the input and those with escapes are decoded copies.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::json {
namespace {

struct FaultCase {
  // In the Syntax suite this becomes part of the test's name, so it must be unique there and hold
  // only letters, digits and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this function through the argument's namespace and prints the case's name, not
// a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Gives "(read)" when there is no fault, a text no fault has, so an input that is wrongly accepted
// shows up as a plain mismatch of strings.
std::string read_fault(std::string_view input) {
  auto v = read(input);
  return v ? "(read)" : v.error().text();
}

// Holds no state; it lets both TEST_P bodies below run over the same list of cases.
class JsonReadFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(JsonReadFault, DescribesTheFaultAndWhereReadingStopped) {
  EXPECT_EQ(read_fault(GetParam().input), GetParam().expected);
}

// The fault as a reader that keeps less reports it: check_value() keeps nothing,
// shallow_value() no container's members. Then only whitespace may follow, as in read().
std::string checked_fault(std::string_view input, bool shallow) {
  Reader reader(input);
  if (shallow) {
    if (auto v = reader.shallow_value(); !v) return v.error().text();
  } else if (auto v = reader.check_value(); !v) {
    return v.error().text();
  }
  // A value can end well with more text behind it: for `1 2` the value is read without a fault,
  // and it is finish() that reports the trailing characters at column 3.
  auto end = reader.finish();
  return end ? "(read)" : end.error().text();
}

// Values a reader ignores are checked without being built, and stop where reading them
// would, with the same fault.
TEST_P(JsonReadFault, CheckingWithoutBuildingStopsAtTheSameFault) {
  EXPECT_EQ(checked_fault(GetParam().input, false), GetParam().expected);
  EXPECT_EQ(checked_fault(GetParam().input, true), GetParam().expected);
}

// Used wherever a value is due or only partly there when the input ends, so `nul`, `-` and `1.`
// give it too. Input that ends inside a string, or in a container after a key or a member, names
// the string, list or object instead.
const std::string kEof = "EOF while parsing a value";
const std::string kControl = "control character (\\u0000-\\u001F) found while parsing a string";

INSTANTIATE_TEST_SUITE_P(
    Syntax, JsonReadFault,
    ::testing::Values(
        FaultCase{"Empty", "", kEof + " at line 1 column 0"},
        FaultCase{"OnlySpace", " \t\r\n", kEof + " at line 2 column 0"},
        FaultCase{"Word", "hello", "expected value at line 1 column 1"},
        FaultCase{"CloserFirst", "]", "expected value at line 1 column 1"},
        FaultCase{"OpenList", "[1", "EOF while parsing a list at line 1 column 2"},
        FaultCase{"OpenListAfterComma", "[1,", kEof + " at line 1 column 3"},
        FaultCase{"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
        FaultCase{"OpenObjectAfterValue", "{\"a\":1",
                  "EOF while parsing an object at line 1 column 6"},
        FaultCase{"OpenObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        FaultCase{"OpenObjectAfterColon", "{\"a\":", kEof + " at line 1 column 5"},
        FaultCase{"OpenString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"OpenEscape", "\"\\", "EOF while parsing a string at line 1 column 2"},
        FaultCase{"ShortHexEscape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        FaultCase{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        FaultCase{"MissingListComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        FaultCase{"MissingObjectComma", "{\"a\":1 \"b\":2}",
                  "expected `,` or `}` at line 1 column 8"},
        FaultCase{"CutIdent", "nul", kEof + " at line 1 column 3"},
        FaultCase{"WrongIdent", "nulx", "expected ident at line 1 column 4"},
        FaultCase{"CutFalse", "fals", kEof + " at line 1 column 4"},
        FaultCase{"BadEscape", "\"\\q\"", "invalid escape at line 1 column 3"},
        FaultCase{"BadHexEscape", "\"\\uzzzz\"", "invalid escape at line 1 column 7"},
        FaultCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        FaultCase{"LoneMinus", "-", kEof + " at line 1 column 1"},
        FaultCase{"MinusLetter", "-x", "invalid number at line 1 column 2"},
        FaultCase{"PointAtEnd", "1.", kEof + " at line 1 column 2"},
        FaultCase{"PointLetter", "1.x", "invalid number at line 1 column 3"},
        FaultCase{"ExponentAtEnd", "1e+", kEof + " at line 1 column 3"},
        FaultCase{"ExponentLetter", "1ex", "invalid number at line 1 column 3"},
        FaultCase{"TooLarge", "1e400", "number out of range at line 1 column 5"},
        FaultCase{"TooLargeNegative", "-1e400", "number out of range at line 1 column 6"},
        FaultCase{"HugeExponent", "1e999999999999", "number out of range at line 1 column 12"},
        FaultCase{"ControlInString", "\"a\x01\"", kControl + " at line 1 column 3"},
        FaultCase{"UnitSeparatorInString", "\"\x1f\"", kControl + " at line 1 column 2"},
        FaultCase{"NumberKey", "{1:2}", "key must be a string at line 1 column 2"},
        FaultCase{"NumberKeyAfterComma", "{\"a\":1,2:3}",
                  "key must be a string at line 1 column 8"},
        FaultCase{"CommaFirstInObject", "{,}", "key must be a string at line 1 column 2"},
        FaultCase{"CommaFirstInList", "[,1]", "expected value at line 1 column 2"},
        FaultCase{"TrailingSurrogate", "\"\\udc00\"",
                  "lone leading surrogate in hex escape at line 1 column 7"},
        FaultCase{"SurrogateThenLetter", "\"\\ud800\\u0041\"",
                  "lone leading surrogate in hex escape at line 1 column 13"},
        FaultCase{"SurrogateThenText", "\"\\ud800x\"",
                  "unexpected end of hex escape at line 1 column 8"},
        FaultCase{"SurrogateThenOtherEscape", "\"\\ud800\\n\"",
                  "unexpected end of hex escape at line 1 column 9"},
        FaultCase{"SurrogateAtEnd", "\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        FaultCase{"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        FaultCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        FaultCase{"TwoValues", "1 2", "trailing characters at line 1 column 3"},
        FaultCase{"TwoObjects", "{} {}", "trailing characters at line 1 column 4"},
        FaultCase{"TooDeep", std::string(128, '['),
                  "recursion limit exceeded at line 1 column 128"},
        FaultCase{"FarTooDeep", std::string(100000, '['),
                  "recursion limit exceeded at line 1 column 128"},
        FaultCase{"ColumnCountsFromLineStart", "[\n1,\n]", "trailing comma at line 3 column 1"},
        FaultCase{"LaterLine", "{\n  \"a\": [1,\n  2,\n  x]\n}",
                  "expected value at line 4 column 3"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(JsonRead, NestsUpToOneBelowTheLimit) {
  // The accepted side of the depth limit; TooDeep and FarTooDeep above cover the refused side.
  const std::string text = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(read(text).has_value());
}

// Numbers and booleans are seen only through the words of a type fault.
TEST(JsonRead, ReadsScalars) {
  EXPECT_TRUE(read("null")->is_null());
  EXPECT_EQ(read(" true ")->describe(), "boolean `true`");
  EXPECT_EQ(read("false")->describe(), "boolean `false`");
  // The largest unsigned 64-bit value is still an integer; one more becomes floating point, as the
  // describe() table below shows.
  EXPECT_EQ(read("18446744073709551615")->describe(), "integer `18446744073709551615`");
  EXPECT_EQ(read("-9223372036854775808")->describe(), "integer `-9223372036854775808`");
  EXPECT_EQ(read("1.5e3")->describe(), "floating point `1500.0`");
  // A number too small for a double becomes zero and is accepted, while one too large, such as
  // 1e400, is a fault.
  EXPECT_EQ(read("1e-400")->describe(), "floating point `0.0`");
  EXPECT_EQ(read("\"\"")->as_string(), "");
}

TEST(JsonRead, KeepsObjectMembersInOrderWithDuplicates) {
  auto v = read(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(v);
  const Object& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[1].second.as_array().size(), 2u);
  EXPECT_EQ(members[2].second.as_string(), "x");
  // With a repeated key find() gives the first member, here 1 and not "x"; the later one can be
  // reached only through the member list.
  EXPECT_EQ(v->find("b")->describe(), "integer `1`");
  EXPECT_EQ(v->find("c"), nullptr);
  // The member's value is the integer 1, and looking up a key in something that is no object gives
  // null, not a failure.
  EXPECT_EQ(members[0].second.find("b"), nullptr);
}

TEST(JsonRead, StringsWithoutEscapesAreViewsIntoTheInput) {
  // Kept in a variable because the text read from it points into it, so the input has to outlive
  // the value.
  const std::string input = "[\"" + std::string(1 << 20, 'Q') + "\"]";
  auto v = read(input);
  ASSERT_TRUE(v);
  const Text& text = v->as_array()[0].as_text();
  EXPECT_TRUE(text.is_view());
  // The 2 steps over the bracket and the opening quote. Equal addresses prove that the megabyte
  // was not copied, which equal contents would not.
  EXPECT_EQ(text.view().data(), input.data() + 2);
  EXPECT_EQ(text.size(), 1u << 20);
}

TEST(JsonRead, EscapedStringsAndKeysOwnTheirDecodedText) {
  std::string input = R"({"k\u0065y":"\/\b\f\n\r\t\"\\ \u0041\u00e9\u20ac\ud83d\ude00"})";
  auto v = read(input);
  ASSERT_TRUE(v);
  // The length stays the same, so the bytes are overwritten in place and a text that was still a
  // view would now read as #.
  input.assign(input.size(), '#');  // the decoded texts no longer depend on the input
  const Object& members = v->as_object();
  EXPECT_EQ(members[0].first, "key");
  EXPECT_FALSE(members[0].second.as_text().is_view());
  // Escapes become UTF-8. The pair d83d de00 is one code point: 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1F600, written as the four bytes F0 9F 98 80.
  EXPECT_EQ(members[0].second.as_string(), "/\b\f\n\r\t\"\\ A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonRead, PassesBytesThatAreNotUtf8Through) {
  // The reader does not check the encoding, so a caller can't take as_string() to be valid UTF-8.
  auto v = read("\"\xff\xfe\x80\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "\xff\xfe\x80");
}

// The string scan works in blocks; a special byte must be found at every offset.
TEST(JsonRead, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t at = 0; at < 80; ++at) {
    std::string body(100, 'a');
    body[at] = '\x02';
    // The opening quote is column 1, so body[at] is at column at + 2.
    EXPECT_EQ(read_fault("\"" + body + "\""),
              kControl + " at line 1 column " + std::to_string(at + 2))
        << at;
    body[at] = '"';
    // The quote now closes the string at column at + 2, and the next byte is the first one too
    // many. As at stays below 80 of 100, there is always such a byte.
    EXPECT_EQ(read_fault("\"" + body),
              "trailing characters at line 1 column " + std::to_string(at + 3))
        << at;
  }
}

// The reader itself, on a long string: the fault's column and an escape after a long run.
TEST(JsonRead, LongStringsWithAFaultOrAnEscape) {
  // 2998 is the last offset at which the two bytes of an escape still fit into the 3000.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{1500}, std::size_t{2998}}) {
    std::string body(3000, 'a');
    body[at] = '\x02';
    EXPECT_EQ(read_fault("\"" + body + "\""),
              kControl + " at line 1 column " + std::to_string(at + 2))
        << at;
    body[at] = '\\';
    body[at + 1] = 't';
    auto v = read("\"" + body + "\"");
    ASSERT_TRUE(v) << at;
    std::string expected(3000, 'a');
    expected[at] = '\t';
    // Two bytes of input decode to one: the tab took the backslash's place, and the t behind it
    // has to go, which leaves 2999.
    expected.erase(at + 1, 1);
    EXPECT_EQ(v->as_string(), expected) << at;
  }
}

TEST(JsonRead, ReadsEscapesThatFollowLongRuns) {
  for (std::size_t at = 0; at < 80; ++at) {
    std::string body(100, 'a');
    // Puts a backslash and an n over two letters, so the input stays 100 bytes long while the
    // decoded text has 99.
    body.replace(at, 2, "\\n");
    auto v = read("\"" + body + "\"");
    ASSERT_TRUE(v) << at;
    std::string expected(100, 'a');
    expected.replace(at, 2, "\n");
    EXPECT_EQ(v->as_string(), expected) << at;
  }
}

struct DescribeCase {
  const char* input;
  const char* expected;
};

TEST(JsonValue, DescribesFoundValuesInTypeFaults) {
  // Floating point is written without an exponent and with a decimal point, in the fewest digits
  // that read back as the same number: 18446744073709551616 no longer fits an integer and shows as
  // 18446744073709552000.0. `-0` is floating point as well, since an integer would lose its sign.
  // In strings, characters that are hard to see, such as U+00A0 or a combining accent, are shown
  // by number, while é stays as it is.
  const DescribeCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"100000.0", "floating point `100000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"123456789012345678901234567890e-10", "floating point `12345678901234567000.0`"},
      {"0.1", "floating point `0.1`"},
      {"\"x\"", "string \"x\""},
      {R"("a\"b\\c\nd\te\r\u0000\u0001\u007f")", R"(string "a\"b\\c\nd\te\r\0\u{1}\u{7f}")"},
      {"\"caf\xC3\xA9 \\u00a0\\u0301\"", "string \"caf\xC3\xA9 \\u{a0}\\u{301}\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = read(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(v->describe(), c.expected) << c.input;
  }
}

TEST(JsonReader, CheckingAcceptsWhatReadingAccepts) {
  const std::string deepest = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  // The last text nests an object, its list and kMaxDepth - 3 further lists, kMaxDepth - 1 levels
  // in all, so objects and lists must count towards the same limit without either being counted
  // twice.
  for (const std::string& text :
       {std::string(R"([1,{"a":[true,null,"x\n"],"\u0062":{}},-0.5e-3])"),
        std::string(R"( "\ud83d\ude00\/" )"), std::string("18446744073709551616"), deepest,
        std::string("{\"a\":[" + std::string(kMaxDepth - 3, '[') + std::string(kMaxDepth - 3, ']') +
                    "]}")}) {
    ASSERT_TRUE(read(text)) << text;
    EXPECT_EQ(checked_fault(text, false), "(read)") << text;
    EXPECT_EQ(checked_fault(text, true), "(read)") << text;
  }
}

TEST(JsonReader, ShallowValuesKeepScalarsAndOnlyTheKindOfContainers) {
  const DescribeCase cases[] = {
      {"[1,[2]]", "sequence"},
      {R"({"a":{"b":1}})", "map"},
      {"-5", "integer `-5`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"null", "null"},
      {"true", "boolean `true`"},
      {R"("x\ty")", "string \"x\\ty\""},
  };
  for (const auto& c : cases) {
    Reader reader(c.input);
    auto v = reader.shallow_value();
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(v->describe(), c.expected) << c.input;
    // Both accessors give an empty list for a value of another kind, so one check serves scalars
    // and containers alike.
    EXPECT_TRUE(v->as_array().empty() && v->as_object().empty()) << c.input;
  }
  Reader reader(R"("a\u0041")");
  // Strings are kept in full, with their escapes decoded.
  EXPECT_EQ(reader.shallow_value()->as_string(), "aA");
}

TEST(JsonReader, SkipsValuesOfAnyDepthWithoutBuildingThem) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reader reader(deep);
  // Skipping has no depth limit; read() refuses the same text at its 128th bracket.
  EXPECT_TRUE(reader.skip_value().has_value());
  EXPECT_TRUE(reader.finish().has_value());
}

TEST(JsonReader, SkippingChecksTheSyntax) {
  // Some faults differ from those of read(). After `[1,` a closing bracket is "expected value",
  // not a trailing comma; a control character is placed one column earlier, 2 instead of 3; and a
  // number cut short is invalid, not an end of input.
  const FaultCase cases[] = {
      {"ListCommaThenEnd", "[1,]", "expected value at line 1 column 4"},
      {"ObjectCommaThenEnd", "{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"MissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"OpenList", "[[1]", "EOF while parsing a list at line 1 column 4"},
      {"ControlInString", "\"a\x01\"", kControl + " at line 1 column 2"},
      {"MinusAtEnd", "-", "invalid number at line 1 column 1"},
      {"PointAtEnd", "1.", "invalid number at line 1 column 2"},
      {"BadHex", "\"\\u12x4\"", "invalid escape at line 1 column 7"},
  };
  for (const auto& c : cases) {
    Reader reader(c.input);
    auto r = reader.skip_value();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.expected) << c.name;
  }
  // Sizes do not matter when nothing is built; surrogates are not paired up either.
  for (const char* ok : {"1e999", "\"\\udc00\"", "[{\"a\":[]},{}]"}) {
    Reader reader(ok);
    EXPECT_TRUE(reader.skip_value().has_value()) << ok;
  }
}

TEST(JsonReader, InvalidTypeReadsScalarsButNotContainers) {
  Reader scalar(R"(  "x\ty" ,)");
  ASSERT_TRUE(scalar.peek());
  // The scalar is read to its end to be named in the text, so the column is that of its closing
  // quote, 8.
  EXPECT_EQ(scalar.invalid_type("a boolean").text(),
            "invalid type: string \"x\\ty\", expected a boolean at line 1 column 8");
  Reader container("  [1]");
  ASSERT_TRUE(container.peek());
  // A container is named by its first byte and not entered, so the position stays at the two
  // spaces read before it.
  EXPECT_EQ(container.invalid_type("a string").text(),
            "invalid type: sequence, expected a string at line 1 column 2");
  Reader broken("tx");
  ASSERT_TRUE(broken.peek());
  // A scalar that turns out to be malformed gives its syntax fault in place of the type fault.
  EXPECT_EQ(broken.invalid_type("a string").text(), "expected ident at line 1 column 2");
}

TEST(JsonError, TextAddsThePositionWhenThereIsOne) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Error{"missing field `x`", std::nullopt}.text()), "missing field `x`");
  EXPECT_EQ((Error{"expected value", Position{2, 7}}.text()), "expected value at line 2 column 7");
}

}  // namespace
}  // namespace quillmar::json
