// Extended attributes where the system has none (xattr_calls.h): every
// call fails with ENOTSUP, as on a file system that takes none.

#include <cerrno>

#include "system/xattr_calls.h"

namespace sys::xattr_calls {

ssize_t List(const char*, char*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

ssize_t Get(const char*, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

int SetFd(int, const char*, const void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

int SetLink(const char*, const char*, const void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}

}  // namespace sys::xattr_calls
