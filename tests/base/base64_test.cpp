/*
 * Checks base64 decoding from several sides that must agree. A table of inputs runs through
 * decode, validate and a Decoder that fills three-byte buffers, with exact fault texts expected.
 * The kernels this machine offers are then compared with the scalar one through outcome, on
 * single-byte changes and on long random texts. The Decoder tests go through decode_in_pieces,
 * which collects the output until a zero count or a fault, and compare the result with the source
 * document or with decode. The random inputs come from fixed seeds, so a failing input comes back
 * on the next run.
 */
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
  // Becomes part of the test's name, so it has to be unique in the table and made only of letters,
  // digits and underscores, as GoogleTest requires.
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

// The table is built on the first call, so it is ready whenever the suite instantiation asks for
// it. Several rows pin which fault wins when an input has more than one: in "A\nBC\n" the length
// is one past a full group and the last byte is no symbol, so offset 4 is named and not offset 1.
// With "aGk==" the surplus byte is a pad, and the pad at offset 3 is named instead.
const std::vector<Case>& cases() {
  // Strings holding zero bytes are built by count, since a plain literal would end at the first
  // one. A literal is split after \x01 because the A's that follow would otherwise be read as hex
  // digits. In the trailing-bits rows, 'h' has the value 33, 0b100001, and its low four bits fall
  // outside the one decoded byte, so they must be zero; 'g', 32, passes.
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
    // The streamed message is evaluated only when the assertion fails, which is just when a value
    // exists to be read.
    ASSERT_FALSE(result.has_value()) << "decoded to " << testing::PrintToString(*result);
    EXPECT_EQ(result.error(), c.expected);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST_P(Base64Table, ValidateAgreesWithDecode) {
  const Case& c = GetParam();
  auto result = validate(c.input);
  if (c.fails) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  } else {
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// Three bytes a piece: every group comes out on its own, and the last group's faults
// still carry their offsets in the whole input.
TEST_P(Base64Table, DecoderInThreeBytePiecesAgreesWithDecode) {
  const Case& c = GetParam();
  Decoder decoder(c.input);
  std::string decoded;
  // Room for exactly one group: "Zm9vYmFy" comes out as "foo", then "bar", then a count of zero.
  char piece[3];
  for (;;) {
    auto n = decoder.next(piece);
    if (!n) {
      // A fault may come on a later call than the first, after good pieces were appended, so the
      // row is judged here and the text gathered so far is ignored.
      ASSERT_TRUE(c.fails) << "failed with " << n.error();
      EXPECT_EQ(n.error(), c.expected);
      return;
    }
    if (*n == 0) break;
    decoded.append(piece, *n);
  }
  // Reached only when the decoder ended with a zero count, so a row that expects a fault has
  // failed by now.
  ASSERT_FALSE(c.fails) << "decoded to " << testing::PrintToString(decoded);
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(decoded, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Table, testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

std::string encode(std::string_view bytes) { return test_support::encode_base64(bytes); }

// The loops in the tests cover only what this returns, so a machine without SSSE3 or AVX2 runs
// fewer comparisons and still passes.
std::vector<Kernel> available_kernels() {
  std::vector<Kernel> kernels;
  for (Kernel k : {Kernel::kScalar, Kernel::kSsse3, Kernel::kAvx2}) {
    if (detail::kernel_available(k)) kernels.push_back(k);
  }
  return kernels;
}

// The outcome as one comparable text: the bytes, or "error: " and the fault. The same
// kernel's validate must agree.
std::string outcome(Kernel kernel, std::string_view input) {
  // Sized for the largest possible result, then cut to the count actually written, because padding
  // makes the real length smaller.
  std::string out(decoded_capacity(input.size()), '\0');
  auto n = detail::decode_into_with(kernel, input, out);
  auto valid = detail::validate_with(kernel, input);
  if (!n) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string. Execution goes on after a failed EXPECT, so the error is read only
    // after a second check.
    EXPECT_FALSE(valid.has_value());
    if (!valid) {
      EXPECT_EQ(valid.error(), n.error());
    }
    return "error: " + n.error();
  }
  EXPECT_TRUE(valid.has_value()) << valid.error();
  out.resize(*n);
  return out;
}

TEST(Base64Kernels, SeveralAreTestedOnThisMachine) {
  // The count goes into the test report only; nothing here demands more than one kernel.
  RecordProperty("kernels", static_cast<int>(available_kernels().size()));
  EXPECT_TRUE(detail::kernel_available(detail::best_kernel()));
}

TEST(Base64Kernels, EveryByteValueAtEveryPlaceOfABlockMatchesTheScalarPass) {
  // The first part is 99 bytes, a multiple of three, so it encodes to 132 symbols without padding
  // and the second text can follow it directly. With the 8 symbols of "tail!" the input is 140
  // long, so the 128 places tried below all lie before the final padded group.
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
  // Lengths up to 299 are all covered, then 40 random ones from 300 to 200299, and last 3 MiB,
  // which encodes to 4 MiB of text.
  for (int k = 0; k < 40; ++k) lengths.push_back(300 + rng() % 200000);
  lengths.push_back(3u << 20);

  // The s suffix keeps the zero byte and the 'A' after it. 'A' is a valid symbol, so a spoiled
  // text can still decode; the scalar outcome is therefore the yardstick, and failure is not
  // assumed.
  const std::string junk = "=\n\r \t-_*.\x80\xff\0A"s;
  for (std::size_t length : lengths) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string text = encode(bytes);
    for (Kernel kernel : available_kernels()) {
      ASSERT_EQ(outcome(kernel, text), bytes) << "length " << length;
    }
    // An empty text has no place to spoil: the modulo below would divide by zero and pop_back
    // would be undefined.
    if (text.empty()) continue;

    // One or two faults at random places, sometimes a byte added or dropped.
    for (int round = 0; round < 4; ++round) {
      std::string bad = text;
      // Rounds 0 and 2 replace one byte, rounds 1 and 3 two, possibly at the same place. Round 2
      // then adds a byte and round 3 drops the last one, which shifts the length off a multiple of
      // four.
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

// Pieces of a document decoded with Decoder, each as the caller saw it, or the fault.
struct Pieces {
  std::vector<std::string> pieces;
  // Empty when the whole input decoded. After a fault, the pieces that came out before it are
  // kept.
  std::string fault;
};

Pieces decode_in_pieces(Kernel kernel, std::string_view input, std::size_t piece_size) {
  Decoder decoder(input, kernel);
  std::vector<char> buffer(piece_size);
  Pieces result;
  for (;;) {
    auto n = decoder.next(buffer);
    if (!n) {
      result.fault = n.error();
      // A spent decoder keeps its fault.
      auto again = decoder.next(buffer);
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error(), result.fault);
      }
      return result;
    }
    if (*n == 0) break;
    result.pieces.emplace_back(buffer.data(), *n);
  }
  EXPECT_TRUE(decoder.done());
  // The fallback of 1 makes a fault on this extra call fail the check too.
  EXPECT_EQ(decoder.next(buffer).value_or(1), 0u) << "a finished decoder yields nothing more";
  return result;
}

std::string joined(const Pieces& p) {
  std::string all;
  for (const auto& piece : p.pieces) all += piece;
  return all;
}

// Documents whose sizes straddle the piece size: every piece but the last is full, and
// the last group comes out with the body's last piece when it fits, or on its own.
TEST(Base64Decoder, DocumentSizesAroundThePieceSize) {
  std::mt19937_64 rng(11);
  for (std::size_t piece : {std::size_t{3}, std::size_t{48}, std::size_t{96}, std::size_t{100},
                            std::size_t{12288}, std::size_t{196608}}) {
    // Only whole groups are written, so a buffer of 100 bytes is filled to 99.
    const std::size_t full = piece / 3 * 3;
    std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5};
    for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      for (std::size_t delta = 0; delta <= 6; ++delta) {
        sizes.push_back(k * full + delta);
        // The guard keeps the unsigned subtraction from wrapping, as it would for a full piece of
        // 3 and a delta of 6.
        if (k * full >= delta) sizes.push_back(k * full - delta);
      }
    }
    for (std::size_t size : sizes) {
      std::string document(size, '\0');
      for (char& c : document) c = static_cast<char>(rng());
      const std::string text = encode(document);
      for (Kernel kernel : available_kernels()) {
        SCOPED_TRACE("piece " + std::to_string(piece) + " size " + std::to_string(size) +
                     " kernel " + std::to_string(static_cast<int>(kernel)));
        Pieces p = decode_in_pieces(kernel, text, piece);
        ASSERT_EQ(p.fault, "");
        EXPECT_EQ(joined(p), document);
        // Rounds up: 100 bytes in pieces of 99 need (100 + 98) / 99 = 2, and an empty document
        // gives 0.
        EXPECT_EQ(p.pieces.size(), (size + full - 1) / full);
        // Written as i + 1 so that an empty list does not wrap below zero.
        for (std::size_t i = 0; i + 1 < p.pieces.size(); ++i) EXPECT_EQ(p.pieces[i].size(), full);
      }
    }
  }
}

struct PieceFault {
  const char* name;
  std::size_t document_size;  // bytes before the fault is applied
  // Turns the valid text into the faulty one.
  void (*spoil)(std::string& text);
};

// Faults near the end of a document decoded in 192 KiB pieces (dispatch's size): the
// pieces before the fault come out intact, then the fault's exact text and offset.
TEST(Base64Decoder, FaultsInTheLastPieceKeepTheirTextAndOffset) {
  // Being constexpr, it can be used in the lambdas below without a capture, which they need to
  // convert to plain function pointers. It is a multiple of three, so a full piece matches 262144
  // symbols and the third piece starts at symbol 524288.
  constexpr std::size_t kPiece = 196608;
  const PieceFault faults[] = {
      {"SymbolAtTheStartOfTheLastPiece", 2 * kPiece + 30,
       [](std::string& t) { t[2 * kPiece / 3 * 4] = '\n'; }},
      {"SymbolJustBeforeTheLastGroup", 2 * kPiece + 30,
       [](std::string& t) { t[t.size() - 5] = '*'; }},
      {"SymbolAtTheEndOfAFullLastPiece", 2 * kPiece, [](std::string& t) { t[t.size() - 5] = '-'; }},
      {"PaddingInTheLastGroupOfAFullPiece", 2 * kPiece,
       [](std::string& t) { t[t.size() - 1] = '='; }},
      {"PaddingRemoved", 2 * kPiece + 1, [](std::string& t) { t.resize(t.size() - 2); }},
      {"LoneTrailingByte", 2 * kPiece + 3, [](std::string& t) { t.push_back('A'); }},
      {"LoneTrailingLineBreakIsNamedFirst", 2 * kPiece + 3,
       [](std::string& t) {
         // This symbol sits in the first piece, yet the line break at the very end has to be the
         // one named, so the fault depends on the end of the text and not just on the piece being
         // decoded.
         t[5] = '*';
         t.push_back('\n');
       }},
      {"TrailingBits", 2 * kPiece + 1, [](std::string& t) { t[t.size() - 3] = 'h'; }},
      {"SurplusPadding", 2 * kPiece + 2, [](std::string& t) { t += "=="; }},
  };
  for (const PieceFault& f : faults) {
    std::string document(f.document_size, '\x5a');
    std::string text = encode(document);
    f.spoil(text);
    // Decoding the text in one go supplies the expected fault for the piecewise runs.
    const auto whole = decode(text);
    ASSERT_FALSE(whole.has_value()) << f.name;
    for (Kernel kernel : available_kernels()) {
      SCOPED_TRACE(std::string(f.name) + " kernel " + std::to_string(static_cast<int>(kernel)));
      Pieces p = decode_in_pieces(kernel, text, kPiece);
      EXPECT_EQ(p.fault, whole.error());
      // What came out before the fault is the document's start, in whole pieces.
      const std::string before = joined(p);
      EXPECT_EQ(before, document.substr(0, before.size()));
      // Also holds when nothing came out, as zero is a multiple of the piece size.
      EXPECT_EQ(before.size() % kPiece, 0u);
    }
  }
}

TEST(Base64Decoder, FaultTextsOfTheLastPiece) {
  // The texts themselves, for a document of two full pieces and a bit.
  constexpr std::size_t kPiece = 196608;
  std::string text = encode(std::string(2 * kPiece + 1, 'Z'));
  // The one byte left over after two full pieces makes a final group of two symbols and two pads,
  // which starts here.
  const std::size_t last = text.size() - 4;
  text[last + 1] = 'h';
  Pieces p = decode_in_pieces(detail::best_kernel(), text, kPiece);
  EXPECT_EQ(p.fault, "Invalid last symbol 0x68 ('h') at offset " + std::to_string(last + 1) +
                         ", decoded as 0b00100001.");
  EXPECT_EQ(p.pieces.size(), 2u);

  // 'W' has the value 22, 0b010110, so the last group still carries nonzero low bits. The carriage
  // return just before that group comes earlier and is the one reported.
  text[last + 1] = 'W';
  text[last - 1] = '\r';
  p = decode_in_pieces(detail::best_kernel(), text, kPiece);
  EXPECT_EQ(p.fault, "Invalid symbol 13, offset " + std::to_string(last - 1) + ".");
}

TEST(Base64Validate, LongInputsLikeDecode) {
  std::mt19937_64 rng(3);
  std::string document(1u << 20, '\0');
  for (char& c : document) c = static_cast<char>(rng());
  const std::string text = encode(document);
  EXPECT_TRUE(validate(text).has_value());
  // Both ends, the middle, the two sides of the 16 KiB mark and the last symbol before the final
  // group. The final place holds a pad, because 1 MiB leaves one byte over when divided by three.
  for (std::size_t at : {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, text.size() / 2,
                         text.size() - 5, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '.';
    auto v = validate(bad);
    ASSERT_FALSE(v.has_value()) << at;
    EXPECT_EQ(v.error(), decode(bad).error()) << at;
  }
}

TEST(Base64Decode, IntoACallerBufferOfExactCapacity) {
  const std::string text = encode("hello, world");
  std::vector<char> buffer(decoded_capacity(text.size()));
  auto n = decode_into(text, buffer);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(std::string(buffer.data(), *n), "hello, world");
  EXPECT_EQ(decoded_capacity(0), 0u);
  // An incomplete group counts as a whole one, so a single symbol already asks for three bytes.
  EXPECT_EQ(decoded_capacity(1), 3u);
  EXPECT_EQ(decoded_capacity(8), 6u);
}

}  // namespace
}  // namespace quillmar::base64
