/*
 * Checks on real pipes that a descriptor is closed by close(), by the destructor or by being
 * overwritten in a move, and that a moved-from owner is left empty.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>


namespace velto::platform {
namespace {

// F_GETFD only reads the descriptor's flags, so it fails on a closed number and leaves an open one
// untouched.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhetherClosedEarlyOrAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd early(fds[0]);
    UniqueFd late(fds[1]);
    EXPECT_TRUE(early.close());
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(early.get(), -1);
    EXPECT_FALSE(early.close());  // nothing left to close
    EXPECT_TRUE(isOpen(fds[1]));
  }
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(UniqueFd, MovingHandsOverTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd first(fds[0]);
  UniqueFd second(fds[1]);
  second = std::move(first);  // closes the write end, takes the read end
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_EQ(second.get(), fds[0]);
  EXPECT_EQ(first.get(), -1);
  EXPECT_TRUE(second.close());
  EXPECT_FALSE(isOpen(fds[0]));
}

}  // namespace
}  // namespace velto::platform
