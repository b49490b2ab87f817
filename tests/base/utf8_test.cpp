/*
 * Checks the UTF-8 helpers on raw byte strings: validating a whole text or one that arrives in
 * pieces, replacing broken bytes, and trimming white space. StreamValidator carries an unfinished
 * sequence from one feed() to the next, so only finish() can tell that a text was cut short.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::utf8 {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool valid;
};

TEST(Utf8, ValidatesWholeTexts) {
  // The limits often lie in the second byte: F4 8F BF BF is U+10FFFF, the last code point, and F4
  // 90 is already beyond it. C0 AF is overlong because it spells the slash, 2F, in two bytes.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello, world 0123456789abcdef", true},
      {"two byte", "caf\xc3\xa9", true},
      {"three byte em dash", "a \xe2\x80\x94 b", true},
      {"four byte", "\xf0\x9f\x96\xa8 printer", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "a\x80", false},
      {"overlong two byte", "\xc0\xaf", false},
      {"overlong three byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above max", "\xf4\x90\x80\x80", false},
      {"truncated at end", "abc\xe2\x80", false},
      {"ff byte", "\xff", false},
      {"invalid after long ascii run", std::string(100, 'a') + "\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.name;
}

TEST(Utf8, SequenceSplitAcrossPiecesIsValid) {
  const std::string text = "x\xf0\x9f\x96\xa8y\xe2\x80\x94";
  // Both ends are included, so the first or the last piece may be empty, and every sequence is cut
  // at each of its inner bytes.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    StreamValidator v;
    EXPECT_TRUE(v.feed(std::string_view(text).substr(0, cut)));
    EXPECT_TRUE(v.feed(std::string_view(text).substr(cut)));
    EXPECT_TRUE(v.finish()) << cut;
  }
  StreamValidator v;
  // An unfinished sequence is no fault yet, since the rest may follow.
  EXPECT_TRUE(v.feed("\xe2\x80"));
  EXPECT_FALSE(v.finish());
  EXPECT_FALSE(v.feed("A"));  // sequence broken in the next piece
}

using namespace std::string_literals;

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xef\xbf\xbd";

struct LossyCase {
  std::string input;
  std::string expected;
};

// Each maximal invalid subsequence becomes one U+FFFD (the Unicode standard's practice).
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
  // E2 82 is a proper start of a sequence and gives one replacement. In ED A0 80 the A0 may not
  // follow ED, so each byte stands alone and gives three. Literals are split after some hex
  // escapes because a following a or b would be taken as another hex digit.
  const LossyCase cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
      {"a\xff"
       "b",
       "a" + kFffd + "b"},
      {"\xe2\x82", kFffd},
      {"\xe2\x82"
       "a",
       kFffd + "a"},
      {"\xf0\x90\x80", kFffd},
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},  // surrogate
      {"\xc0\xaf", kFffd + kFffd},              // overlong
      {"\xe0\x80\x80", kFffd + kFffd + kFffd},
      {"\xf0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xf5", kFffd},
      {"\x80\x80", kFffd + kFffd},
      {"\xe1\x80\xe2\x82\xac", kFffd + "\xe2\x82\xac"},
      {"\xf1\x80\x80\xc3\xa9", kFffd + "\xc3\xa9"},
      {"nul\0inside"s, "nul\0inside"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.input), c.expected) << testing::PrintToString(c.input);
    // Ties the two functions together: a text is valid exactly when lossy() leaves it unchanged.
    EXPECT_EQ(is_valid(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Label Printer  ", "Label Printer"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8\xc2\x85", "x y"},  // NBSP, ideographic space, LS, NEL
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
       "a"
       "\xe2\x80\xaf\xe2\x81\x9f\xe2\x80\xa9",
       "a"},
      {"\xe2\x80\x8bzero width stays\xe2\x80\x8b",  // U+200B is not White_Space
       "\xe2\x80\x8bzero width stays\xe2\x80\x8b"},
      {"\x1c"
       "a"
       "\x1f",
       "\x1c"
       "a"
       "\x1f"},  // ASCII separators are not White_Space either
      {"   ", ""},
      {"", ""},
      {"a  b", "a  b"},
  };
  for (const auto& [input, expected] : cases) {
    // White space inside the text stays, and a text of nothing else becomes empty.
    EXPECT_EQ(trim_white_space(input), expected) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace quillmar::utf8
