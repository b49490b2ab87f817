/*
 * Tests both halves of minisign support: reading keys and signatures, and verifying data with
 * them. MinisignTest makes two keys and a package file for each test, signs through the helpers
 * and passes the result to verify_text, which turns the outcome into "ok" or the error text. The
 * form tests repeat their checks for each kind of signature, while the table tests feed hand-made
 * text to one reader at a time. Error texts are compared word for word, so rewording one breaks
 * tests here.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "config/built_in.h"
#include "support/base64_encode.h"
#include "support/minisign_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quillmar::updates::minisign {
namespace {

using quillmar::test_support::make_minisign_key;
using quillmar::test_support::minisign_sign;
using quillmar::test_support::MinisignKey;
using quillmar::test_support::SignOptions;
using quillmar::test_support::TempDir;
using quillmar::test_support::write_file;

constexpr char kDifferentKey[] =
    "The signature was created with a different key than the one provided";
constexpr char kFailed[] = "The signature verification failed";
constexpr char kInvalid[] = "Invalid encoding in minisign data";

// The span only points into s, so the string must outlive its use.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// verify_base64 wants the whole signature file encoded in base64 once more, on top of the base64
// lines inside it.
std::string verify_text(std::string_view data, std::string_view sig_file, const MinisignKey& key) {
  auto r = verify_base64(bytes(data), test_support::encode_base64(sig_file), key.public_base64());
  return r ? "ok" : r.error().text;
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_minisign_key(tmp_.path(), "release");
    other_ = make_minisign_key(tmp_.path(), "other");
    // Signing reads this file while verify_text gets data_ from memory, so both must hold the same
    // bytes.
    write_file(package_, data_);
  }

  // tmp_ must stay above package_, whose initializer uses it.
  TempDir tmp_;
  MinisignKey key_, other_;
  // The explicit length of 26 carries the string past its zero byte; without it the text would end
  // after 13 bytes.
  std::string data_ = std::string("package bytes\0with a zero\n", 26);
  std::filesystem::path package_ = tmp_ / "package.tar.gz";
};

struct FormCase {
  std::string name;
  SignOptions options;
};

class MinisignFormTest : public MinisignTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(MinisignFormTest, GoodSignatureVerifies) {
  EXPECT_EQ(verify_text(data_, minisign_sign(key_, package_, GetParam().options), key_), "ok");
}

TEST_P(MinisignFormTest, TamperedDataFails) {
  std::string sig = minisign_sign(key_, package_, GetParam().options);
  std::string tampered = data_;
  // Flips one bit, turning the 'k' of "package" into 'j' and leaving the length as it was. The
  // check with "x" added covers a changed length.
  tampered[3] ^= 1;
  EXPECT_EQ(verify_text(tampered, sig, key_), kFailed);
  EXPECT_EQ(verify_text(data_ + "x", sig, key_), kFailed);
}

TEST_P(MinisignFormTest, TamperedTrustedCommentFails) {
  std::string sig = minisign_sign(key_, package_, GetParam().options);
  // The leading line feed matters: "untrusted comment: " on the first line also contains "trusted
  // comment: ".
  const std::string prefix = "\ntrusted comment: ";
  size_t at = sig.find(prefix);
  ASSERT_NE(at, std::string::npos);
  // The data and its own signature stay intact, so only the global signature, which also covers
  // the trusted comment, can reveal this change.
  sig.insert(at + prefix.size(), "version:9.9.9\t");
  EXPECT_EQ(verify_text(data_, sig, key_), kFailed);
}

TEST_P(MinisignFormTest, AnotherKeyIsNamedAsSuch) {
  // The signature is valid for its data but made with the other key, so the error must name the
  // key and not report a failed verification.
  std::string sig = minisign_sign(other_, package_, GetParam().options);
  EXPECT_EQ(verify_text(data_, sig, key_), kDifferentKey);
}

// Each row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, MinisignFormTest,
    ::testing::Values(FormCase{"Prehashed", {}}, FormCase{"Legacy", {.legacy = true}},
                      FormCase{"OwnTrustedComment", {.trusted_comment = "version:0.2.3"}}),
    [](const auto& row) { return row.param.name; });

// The two forms differ in the second algorithm letter: "Ed" for legacy, "ED" for prehashed. The
// matching key ids show that both readers take the id from the right place.
TEST_F(MinisignTest, ReadsWhatMinisignWrites) {
  SignOptions legacy{.legacy = true, .trusted_comment = "file:package.tar.gz"};
  auto sig = read_signature(minisign_sign(key_, package_, legacy));
  ASSERT_TRUE(sig) << sig.error().text;
  EXPECT_EQ(sig->algorithm[0], 'E');
  EXPECT_EQ(sig->algorithm[1], 'd');
  EXPECT_EQ(sig->trusted_comment, "file:package.tar.gz");
  auto key = read_public_key(key_.public_text());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(sig->key_id, key->key_id);

  auto prehashed = read_signature(minisign_sign(key_, package_));
  ASSERT_TRUE(prehashed);
  EXPECT_EQ(prehashed->algorithm[1], 'D');
}

TEST_F(MinisignTest, CarriageReturnLineEndsAreAccepted) {
  std::string sig = minisign_sign(key_, package_);
  std::string crlf;
  for (char c : sig) {
    // The trusted comment's line gets a carriage return too. It must not count as part of the
    // comment, or the global signature would no longer match.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(verify_text(data_, crlf, key_), "ok");
}

TEST_F(MinisignTest, BadBase64GetsTheBase64ReadersText) {
  std::string sig = test_support::encode_base64(minisign_sign(key_, package_));
  // The space, character 32, is the first bad symbol, at offset 3 counted from 0. Here the key is
  // good and the signature bad; the second call swaps that, with '@', character 64, at the same
  // offset.
  auto r = verify_base64(bytes(data_), "not base64!", key_.public_base64());
  EXPECT_EQ(r.error().text, "Invalid symbol 32, offset 3.");
  r = verify_base64(bytes(data_), sig, "RWQ@@@");
  EXPECT_EQ(r.error().text, "Invalid symbol 64, offset 3.");
}

TEST(MinisignParseTest, TheBuildKeyIsAMinisignPublicKey) {
  auto r = verify_base64(bytes("x"), test_support::encode_base64("a\nb\nc\nd\n"),
                         config::built_in().updater.pubkey);
  // The key reads; the made-up signature is what fails.
  EXPECT_EQ(r.error().text, kInvalid);
}

// One table row for either reader; expected is "ok" or the exact error text.
struct ParseCase {
  std::string name;
  std::string file;
  std::string expected;
};

// 56 base64 characters stand for 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
// key.
const std::string kKeyLine = "RWSxQrPnLh80Ik4MKUkMQJ0F2iIsYnaVp3WPk+9tn4osTkyCGiWV66PO";

class PublicKeyParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PublicKeyParseTest, Explains) {
  auto r = read_public_key(GetParam().file);
  EXPECT_EQ(r ? "ok" : r.error().text, GetParam().expected);
}

// The bad rows aim at one fault each. NotBase64 drops a character and adds "!", so the length
// stays 56. Short keeps 52 characters, which is 39 bytes instead of 42. OtherAlgorithm has the
// full 42 bytes, so only its first two letters can be refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyParseTest,
    ::testing::Values(
        ParseCase{"Good", "untrusted comment: minisign public key\n" + kKeyLine + "\n", "ok"},
        ParseCase{"NoFinalLineFeed", "untrusted comment: k\n" + kKeyLine, "ok"},
        ParseCase{"OneLine", kKeyLine, kInvalid}, ParseCase{"Empty", "", kInvalid},
        ParseCase{"NotBase64", "c\n" + kKeyLine.substr(1) + "!\n", kInvalid},
        ParseCase{"Short", "c\n" + kKeyLine.substr(0, 52) + "\n", kInvalid},
        ParseCase{"OtherAlgorithm",
                  "c\n" + test_support::encode_base64("Xd" + std::string(40, 'k')) + "\n",
                  "Unsupported signature algorithm"}),
    [](const auto& row) { return row.param.name; });

class SignatureParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SignatureParseTest, Explains) {
  auto r = read_signature(GetParam().file);
  EXPECT_EQ(r ? "ok" : r.error().text, GetParam().expected);
}

// 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. The filler has the
// right size but verifies nothing, which is enough for a reader that only checks the form.
const std::string kSigLine = test_support::encode_base64("ED" + std::string(72, 's'));
const std::string kGlobalLine = test_support::encode_base64(std::string(64, 'g'));

// The short rows lack a single byte, 73 instead of 74 and 63 instead of 64, so they test the exact
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureParseTest,
    ::testing::Values(
        ParseCase{"Good", "u\n" + kSigLine + "\ntrusted comment: t\n" + kGlobalLine + "\n", "ok"},
        ParseCase{"ThreeLines", "u\n" + kSigLine + "\ntrusted comment: t\n", kInvalid},
        ParseCase{"NoTrustedCommentPrefix", "u\n" + kSigLine + "\ncomment: t\n" + kGlobalLine,
                  kInvalid},
        ParseCase{"ShortSignature",
                  "u\n" + test_support::encode_base64("ED" + std::string(71, 's')) +
                      "\ntrusted comment: t\n" + kGlobalLine,
                  kInvalid},
        ParseCase{"ShortGlobalSignature",
                  "u\n" + kSigLine + "\ntrusted comment: t\n" +
                      test_support::encode_base64(std::string(63, 'g')),
                  kInvalid}),
    [](const auto& row) { return row.param.name; });

// read_signature accepts an unknown algorithm and leaves the refusal to verify, unlike
// read_public_key, which refuses it while reading.
TEST(MinisignVerifyTest, UnknownAlgorithmInTheSignatureIsRefused) {
  auto sig = read_signature("u\n" + test_support::encode_base64("Zz" + std::string(72, 's')) +
                            "\ntrusted comment: t\n" + kGlobalLine);
  ASSERT_TRUE(sig);
  PublicKey key;
  // With equal key ids, the error cannot be the one about a different key.
  key.key_id = sig->key_id;
  EXPECT_EQ(verify(bytes("x"), *sig, key).error().text, "Unsupported signature algorithm");
}

}  // namespace
}  // namespace quillmar::updates::minisign
