#include "system/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace sys {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The descriptor is closed exactly when its one owner lets it go.
TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(fds[0]));
    c.reset(fds[1]);  // closes the first, holds the second
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    const int released = c.release();
    EXPECT_EQ(released, fds[1]);
    EXPECT_FALSE(c.valid());
  }
  EXPECT_TRUE(IsOpen(fds[1]));  // released: the caller's to close
  ::close(fds[1]);
}

}  // namespace
}  // namespace sys
