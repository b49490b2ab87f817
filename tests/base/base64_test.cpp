#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/base64_encode.h"

namespace quillmar::base64 {
namespace {

using detail::Kernel;
using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // the decoded bytes, or the fault text when fails is set
  bool fails = false;
};

Case ok(const char* name, std::string input, std::string expected) {
  return {name, std::move(input), std::move(expected), false};
}
Case fault(const char* name, std::string input, std::string text) {
  return {name, std::move(input), std::move(text), true};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      ok("Empty", "", ""),
      ok("OnePaddedByte", "Zg==", "f"),
      ok("TwoPaddedBytes", "aGk=", "hi"),
      ok("FullGroup", "Zm9v", "foo"),
      ok("TwoGroups", "Zm9vYmFy", "foobar"),
      ok("PaddedAfterGroup", "aGVsbG8=", "hello"),
      ok("PlusAndSlash", "+/+/", "\xfb\xff\xbf"),
      ok("Zeros", "AAAA", std::string(3, '\0')),
      fault("MissingPadding", "aGk", "Invalid padding"),
      fault("MissingBothPads", "aG", "Invalid padding"),
      fault("OnePadShort", "aG=", "Invalid padding"),
      fault("LineBreakInside", "aG\nk=", "Invalid symbol 10, offset 2."),
      fault("OneSymbol", "A", "Invalid input length: 1"),
      fault("FiveSymbols", "AAAAA", "Invalid input length: 5"),
      fault("NineSymbols", "AAAAAAAAA", "Invalid input length: 9"),
      fault("TrailingLineBreakNamedFirst", "aGk=\n", "Invalid symbol 10, offset 4."),
      fault("LoneTrailingByteBeatsEarlierFault", "A\nBC\n", "Invalid symbol 10, offset 4."),
      fault("LoneTrailingPadIsNotNamedFirst", "aGk==", "Invalid symbol 61, offset 3."),
      fault("SymbolAfterPaddedGroup", "aGk=A", "Invalid symbol 61, offset 3."),
      fault("PaddingInTheMiddle", "AA==AA==", "Invalid symbol 61, offset 2."),
      fault("ThreePads", "aGk===", "Invalid symbol 61, offset 3."),
      fault("OnlyPads", "====", "Invalid symbol 61, offset 0."),
      fault("OnePad", "=", "Invalid symbol 61, offset 0."),
      fault("PadInSecondPlace", "A===", "Invalid symbol 61, offset 1."),
      fault("SymbolAfterPadReportsThePad", "AA=A", "Invalid symbol 61, offset 2."),
      fault("SymbolAfterPadBeforeTrailingBits", "Zh=A", "Invalid symbol 61, offset 2."),
      fault("PaddingBeforeTrailingBits", "Zh=", "Invalid padding"),
      fault("TabInLastGroup", "AAAA\tAAA", "Invalid symbol 9, offset 4."),
      fault("NonAscii", "AAA\xff", "Invalid symbol 255, offset 3."),
      fault("UrlSafeAlphabet", "-_-_", "Invalid symbol 45, offset 0."),
      fault("CrLfAfterPadding", "aGk=\r\n", "Invalid symbol 61, offset 3."),
      fault("FirstFaultInBodyWins",
            "AA*AAAA\x01"
            "AAAA",
            "Invalid symbol 42, offset 2."),
      fault("TrailingBitsOneByte",
            "Zh==", "Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."),
      fault("TrailingBitsTwoBytes",
            "Zm9=", "Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00111101."),
      fault("TrailingBitsAfterGroups",
            "Zm9vaGl=", "Invalid last symbol 0x6c ('l') at offset 6, decoded as 0b00100101."),
  };
  return all;
}

class Base64Table : public testing::TestWithParam<Case> {};

TEST_P(Base64Table, DecodesOrNamesTheFault) {
  const Case& c = GetParam();
  auto result = decode(c.input);
  if (c.fails) {
    ASSERT_FALSE(result.has_value()) << "decoded to " << testing::PrintToString(*result);
    EXPECT_EQ(result.error(), c.expected);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Table, testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

std::string encode(std::string_view bytes) { return test_support::encode_base64(bytes); }

std::vector<Kernel> available_kernels() {
  std::vector<Kernel> kernels;
  for (Kernel k : {Kernel::kScalar, Kernel::kSsse3, Kernel::kAvx2}) {
    if (detail::kernel_available(k)) kernels.push_back(k);
  }
  return kernels;
}

// The outcome as one comparable text: the bytes, or "error: " and the fault.
std::string outcome(Kernel kernel, std::string_view input) {
  std::string out(decoded_capacity(input.size()), '\0');
  auto n = detail::decode_into_with(kernel, input, out);
  if (!n) return "error: " + n.error();
  out.resize(*n);
  return out;
}

TEST(Base64Kernels, SeveralAreTestedOnThisMachine) {
  RecordProperty("kernels", static_cast<int>(available_kernels().size()));
  EXPECT_TRUE(detail::kernel_available(detail::best_kernel()));
}

TEST(Base64Kernels, EveryByteValueAtEveryPlaceOfABlockMatchesTheScalarPass) {
  const std::string valid = encode(std::string(96, 'x') + "\xff\x00\x10"s) + encode("tail!");
  for (Kernel kernel : available_kernels()) {
    for (std::size_t place = 0; place < 128; ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string input = valid;
        input[place] = static_cast<char>(byte);
        ASSERT_EQ(outcome(kernel, input), outcome(Kernel::kScalar, input))
            << "kernel " << static_cast<int>(kernel) << " byte " << byte << " at " << place;
      }
    }
  }
}

TEST(Base64Kernels, RandomLongInputsRoundTripAndFaultsMatchTheScalarPass) {
  std::mt19937_64 rng(20240607);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 300; ++n) lengths.push_back(n);
  for (int k = 0; k < 40; ++k) lengths.push_back(300 + rng() % 200000);
  lengths.push_back(3u << 20);

  const std::string junk = "=\n\r \t-_*.\x80\xff\0A"s;
  for (std::size_t length : lengths) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = encode(bytes);
    for (Kernel kernel : available_kernels()) {
      ASSERT_EQ(outcome(kernel, text), bytes) << "length " << length;
    }
    if (text.empty()) continue;

    // One or two faults at random places, sometimes a byte added or dropped.
    for (int round = 0; round < 4; ++round) {
      std::string bad = text;
      for (int f = 0; f <= round % 2; ++f) {
        bad[rng() % bad.size()] = junk[rng() % junk.size()];
      }
      if (round == 2) bad.push_back(junk[rng() % junk.size()]);
      if (round == 3) bad.pop_back();
      const std::string expected = outcome(Kernel::kScalar, bad);
      for (Kernel kernel : available_kernels()) {
        ASSERT_EQ(outcome(kernel, bad), expected)
            << "kernel " << static_cast<int>(kernel) << " length " << bad.size();
      }
    }
  }
}

TEST(Base64Decode, IntoACallerBufferOfExactCapacity) {
  const std::string text = encode("hello, world");
  std::vector<char> buffer(decoded_capacity(text.size()));
  auto n = decode_into(text, buffer);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(std::string(buffer.data(), *n), "hello, world");
  EXPECT_EQ(decoded_capacity(0), 0u);
  EXPECT_EQ(decoded_capacity(1), 3u);
  EXPECT_EQ(decoded_capacity(8), 6u);
}

}  // namespace
}  // namespace quillmar::base64
