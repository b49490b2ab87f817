#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// Appends the pieces in order, each filled from a running byte pattern, and checks the
// buffer against the same bytes in a std::string (after every step for short lists).
void append_and_check(const std::vector<std::size_t>& pieces) {
  ByteBuffer buffer;
  std::string expected;
  unsigned char next = 0;
  for (std::size_t n : pieces) {
    const std::size_t old = buffer.size();
    ASSERT_TRUE(buffer.append_uninitialized(n));
    char* room = buffer.data() + old;
    for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<char>(next++ * 31 + 7);
    expected.append(room, n);
    ASSERT_EQ(buffer.size(), expected.size());
    if (pieces.size() < 100) {
      ASSERT_TRUE(buffer.view() == expected) << "after " << expected.size() << " bytes";
    }
  }
  EXPECT_TRUE(buffer.view() == expected);
}

// Appends text and returns the buffer's view of it.
void append(ByteBuffer& buffer, std::string_view text) {
  const std::size_t old = buffer.size();
  ASSERT_TRUE(buffer.append_uninitialized(text.size()));
  if (!text.empty()) std::memcpy(buffer.data() + old, text.data(), text.size());
}

TEST(ByteBuffer, KeepsTheBytesAsItGrows) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"empty pieces, also on an empty buffer", {0, 0, 5, 0}},
      {"small pieces on the heap", {1, 2, 3, 250, 7, 4096}},
      {"over the mapping threshold from the heap", {1000, (1u << 20) - 1000, 1, 300000}},
      {"first piece already mapped", {1u << 20, 1, 3u << 20}},
      {"frames of 1 MiB, as a large message arrives", std::vector<std::size_t>(9, 1u << 20)},
      {"odd sizes across every doubling", {3, 700, 65537, 131071, 999999, 2222222, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append_and_check(c.pieces);
  }
}

TEST(ByteBuffer, ByteAtATimePastTheThreshold) {
  std::vector<std::size_t> pieces((1u << 20) + 4096, 1);
  append_and_check(pieces);
}

TEST(ByteBuffer, MovesAndClears) {
  ByteBuffer a;
  append(a, "abc");
  ByteBuffer b(std::move(a));
  // The moved-from buffers are what is checked here.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.view(), "abc");

  ByteBuffer big;
  append(big, std::string(2u << 20, 'z'));
  b = std::move(big);
  EXPECT_EQ(b.size(), 2u << 20);
  EXPECT_EQ(b.view().find_first_not_of('z'), std::string_view::npos);
  EXPECT_TRUE(big.empty());  // NOLINT(bugprone-use-after-move)

  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.view(), "");
  // Usable again after clearing, on the heap and mapped.
  append(b, "ok");
  EXPECT_EQ(b.view(), "ok");
  append(b, std::string(1u << 20, '.'));
  EXPECT_EQ(b.view().substr(0, 3), "ok.");
}

TEST(ByteBuffer, AnImpossibleSizeLeavesTheBufferAsItWas) {
  ByteBuffer buffer;
  append(buffer, "keep");
  EXPECT_FALSE(buffer.append_uninitialized(static_cast<std::size_t>(-1) / 2));
  EXPECT_EQ(buffer.view(), "keep");
  // Room that cannot be mapped, though its size is not absurd.
  EXPECT_FALSE(buffer.append_uninitialized(std::size_t{1} << 60));
  EXPECT_EQ(buffer.view(), "keep");
}

}  // namespace
}  // namespace quillmar
