/*
 * Checks how a base64 payload becomes document bytes: handed to a sink in bounded pieces, written
 * to a descriptor, or kept in a temporary file. Expected bytes come from one generated pattern,
 * encoded and then compared with what decoding gives back. An errno from the sink or the
 * descriptor must reach the caller unchanged.
 */
#include "print/document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/base64.h"
#include "support/base64_encode.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::print {
namespace {

using test_support::encode_base64;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Seven times i repeats every 256 bytes, so i / 4096 shifts each block by one: byte 0 is 0 and
  // byte 4096 is 1. Blocks swapped or repeated in decoding would then show.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return bytes;
}

// Sizes around the piece size, each padding, and nothing at all.
TEST(Document, DecodesInPiecesThatMakeUpTheWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                           kPieceSize - 1, kPieceSize, kPieceSize + 1, 3 * kPieceSize + 2}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    const std::string payload = encode_base64(bytes);
    const Document document{payload, "pdf"};
    EXPECT_EQ(decoded_size(document), size);

    std::string joined;
    std::size_t pieces = 0;
    auto done = decode_in_pieces(document, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), kPieceSize);
      joined += piece;
      ++pieces;
      return std::expected<void, int>{};
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(joined == bytes);
    // The division rounds up: no bytes give no call at all, and kPieceSize + 1 gives two.
    EXPECT_EQ(pieces, (size + kPieceSize - 1) / kPieceSize);
  }
}

TEST(Document, TheFirstFailureOfTheSinkEndsDecoding) {
  const std::string payload = encode_base64(pattern(3 * kPieceSize));
  int calls = 0;
  auto done = decode_in_pieces(Document{payload, "pdf"}, [&](std::string_view) {
    // The second of three pieces fails, so a count of 2 shows the third was never delivered.
    return ++calls == 2 ? std::expected<void, int>(std::unexpected(ENOSPC))
                        : std::expected<void, int>{};
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), ENOSPC);
  EXPECT_EQ(calls, 2);
}

TEST(Document, WritesTheDecodedDocumentAndClosesTheFile) {
  test_support::TempDir dir;
  const std::string bytes = pattern(2 * kPieceSize + 5);
  const std::string payload = encode_base64(bytes);
  const int raw = ::open((dir / "doc").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(write_decoded(UniqueFd(raw), Document{payload, "pdf"}).has_value());
  // Must come before another open: POSIX reuses the lowest free number, and raw could then name a
  // different file.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_TRUE(test_support::read_file(dir / "doc") == bytes);

  // A descriptor that cannot be written: its errno.
  const std::string readonly = (dir / "doc").string();
  auto refused = write_decoded(UniqueFd(::open(readonly.c_str(), O_RDONLY | O_CLOEXEC)),
                               Document{payload, "pdf"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EBADF);
}

// The one road: the document is decoded once into its file, which a later step takes over
// under its own name; a file still held goes with the prepared document.
TEST(PreparedDocument, DecodesOnceAndHandsItsFileOn) {
  test_support::TempDir dir;
  // Temporary files land in this directory, so its listing shows any left over.
  test_support::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const std::string bytes = pattern(1000);
  const std::string payload = encode_base64(bytes);
  std::filesystem::path kept;
  {
    PreparedDocument prepared(Document{payload, "pdf"});
    auto first = prepared.file("quillmar-submit-");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(prepared.file("quillmar-submit-"), first);
    EXPECT_EQ(test_support::read_file(*first), bytes);
    kept = dir.path() / "taken";
    // The move must replace a file already at the target.
    test_support::write_file(kept, "placeholder");
    EXPECT_TRUE(prepared.move_file_to(kept.string()));
    // Nothing is held after the first move, so a second has no file to give.
    EXPECT_FALSE(prepared.move_file_to((dir.path() / "again").string()));
    EXPECT_EQ(test_support::read_file(kept), bytes);
    EXPECT_EQ(test_support::names_in(dir.path()), std::set<std::string>{"taken"});
    ASSERT_TRUE(prepared.file("quillmar-submit-"));  // decoded again: the first one moved
  }
  // The destructor removed the file still held and left the moved one alone.
  EXPECT_EQ(test_support::names_in(dir.path()), std::set<std::string>{"taken"});
}

}  // namespace
}  // namespace quillmar::print
