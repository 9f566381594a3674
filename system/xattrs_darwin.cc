// Extended attributes on macOS (xattr_calls.h): the calls with
// XATTR_NOFOLLOW, which never follow a link, and fsetxattr.

#include <sys/xattr.h>

#include "system/xattr_calls.h"

namespace sys::xattr_calls {

ssize_t List(const char* path, char* buf, std::size_t size) {
  return ::listxattr(path, buf, size, XATTR_NOFOLLOW);
}

ssize_t Get(const char* path, const char* name, void* buf, std::size_t size) {
  return ::getxattr(path, name, buf, size, 0, XATTR_NOFOLLOW);
}

int SetFd(int fd, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0, 0);
}

int SetLink(const char* path, const char* name, const void* value, std::size_t size) {
  return ::setxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
}

}  // namespace sys::xattr_calls
