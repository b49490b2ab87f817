// The proof key: kept in its file across starts, and the proof it gives a nonce.
#include "pairing/proof_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pairing.h"
#include "support/temp_dir.h"

namespace quillmar::pairing {
namespace {

using quillmar::test_support::read_file;
using quillmar::test_support::TempDir;
using quillmar::test_support::write_file;

// Also used below as a valid nonce, since keys and nonces share the form of 64 lowercase hex
// digits.
constexpr char kKnownKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(ProofKey, IsMadeOnceAndKeptAcrossStarts) {
  TempDir dir;
  // The test does not create "data", so load_or_create has to make the directory as well as the
  // file.
  const auto path = dir / "data" / "proof-key";
  auto first = ProofKey::load_or_create(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(path), first->hex() + "\n");
  struct stat st {};
  // The mask drops the file type bits and leaves the permissions, which must let only the owner
  // read and write.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = ProofKey::load_or_create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hex(), first->hex());
  // A generated key must differ from the stored one, or a constant key would pass the checks
  // above.
  EXPECT_NE(ProofKey::generate().hex(), first->hex());
}

// Each round overwrites the key left by the one before. The uppercase text has the right length
// and still does not count as a key. Since hex() gives lowercase, the final comparison fails if
// the file keeps the uppercase form.
TEST(ProofKey, AFileThatHoldsNoKeyGetsANewOne) {
  TempDir dir;
  for (const char* stored :
       {"", "not a key\n", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"}) {
    write_file(dir / "proof-key", stored);
    auto key = ProofKey::load_or_create(dir / "proof-key");
    ASSERT_TRUE(key) << stored;
    EXPECT_EQ(read_file(dir / "proof-key"), key->hex() + "\n") << stored;
  }
}

// HMAC-SHA256 under the key of "quillmar-agent proof\n" and the nonce, as Python's hmac
// module computes it.
TEST(ProofKey, ProvesANonceAsHmacSha256Does) {
  TempDir dir;
  // Stored with the newline that load_or_create itself writes. The hex() check shows that the key
  // was read and not replaced, without which the fixed proof below could not match.
  write_file(dir / "proof-key", std::string(kKnownKey) + "\n");
  auto key = ProofKey::load_or_create(dir / "proof-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), kKnownKey);
  EXPECT_EQ(key->prove(std::string(64, '0')),
            "ca0a9a57cb13a2a73c19f5686c051c6ec9a7dc142a093357c362ca2659690d16");
  // Changing only the last digit must change the proof, so the whole nonce has to enter the
  // computation.
  EXPECT_NE(key->prove(std::string(63, '0') + "1"), key->prove(std::string(64, '0')));
}

// Lengths 63 and 65 bracket the only accepted one, and 'g' is the first letter past the hex range.
TEST(ProofKey, NoncesAre64LowercaseHexDigits) {
  EXPECT_TRUE(is_nonce(std::string(64, 'a')));
  EXPECT_TRUE(is_nonce(kKnownKey));
  EXPECT_FALSE(is_nonce(std::string(63, 'a')));
  EXPECT_FALSE(is_nonce(std::string(65, 'a')));
  EXPECT_FALSE(is_nonce(std::string(64, 'A')));
  EXPECT_FALSE(is_nonce(std::string(64, 'g')));
  EXPECT_FALSE(is_nonce(""));
}

}  // namespace
}  // namespace quillmar::pairing
