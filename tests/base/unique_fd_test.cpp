/*
 * Checks that UniqueFd closes a descriptor exactly when its ownership ends: on destruction, reset,
 * close or being assigned over, but not after a move or release. The tests keep the raw number
 * aside and ask the system whether it is still open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmar {
namespace {

// Fails for a closed number and changes nothing on an open one. Numbers are reused, so no test may
// open a file between the closing and this check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItHoldsWhenItGoes) {
  int raw = open_null();
  ASSERT_TRUE(is_open(raw));
  { UniqueFd fd(raw); }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, AFailedOpenHoldsNothing) {
  UniqueFd fd(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.get(), -1);
  // With nothing held, close() reports success.
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(UniqueFd());
}

TEST(UniqueFd, MovingHandsOverOwnership) {
  const int raw = open_null();
  UniqueFd first(raw);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.get(), raw);

  // Opened while raw is still open, so the two numbers differ.
  const int other = open_null();
  UniqueFd third(other);
  third = std::move(second);  // closes what third held
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(third.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ReleaseLeavesTheDescriptorOpenForTheCaller) {
  const int raw = open_null();
  UniqueFd fd(raw);
  EXPECT_EQ(fd.release(), raw);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, ResetClosesTheOldAndTakesTheNew) {
  const int first = open_null(), second = open_null();
  UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(fd.get(), second);
  // Without an argument it closes and leaves the holder empty.
  fd.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(fd);
}

TEST(UniqueFd, CloseReportsTheErrorOfClose) {
  UniqueFd fd(open_null());
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);

  // Closed behind its back: close() says so, and nothing is closed twice on destruction.
  const int raw = open_null();
  UniqueFd stale(raw);
  ::close(raw);
  EXPECT_EQ(stale.close(), EBADF);
  // The holder is empty even after a failed close.
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace quillmar
