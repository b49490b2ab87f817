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
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    StreamValidator v;
    EXPECT_TRUE(v.feed(std::string_view(text).substr(0, cut)));
    EXPECT_TRUE(v.feed(std::string_view(text).substr(cut)));
    EXPECT_TRUE(v.finish()) << cut;
  }
  StreamValidator v;
  EXPECT_TRUE(v.feed("\xe2\x80"));
  EXPECT_FALSE(v.finish());
  EXPECT_FALSE(v.feed("A"));  // sequence broken in the next piece
}

}  // namespace
}  // namespace quillmar::utf8
