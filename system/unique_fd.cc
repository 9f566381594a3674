#include "system/unique_fd.h"

#include <unistd.h>

namespace sys {

void UniqueFd::reset(int fd) noexcept {
  // Closed once whatever close says: after EINTR the descriptor is gone on
  // Linux and macOS alike, and closing it again could close another's.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace sys
