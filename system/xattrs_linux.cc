// Extended attributes on Linux (xattr_calls.h): the l- forms, which never
// follow a link, and fsetxattr.

#include <sys/xattr.h>

#include "system/xattr_calls.h"

namespace sys::xattr_calls {

ssize_t List(const char* path, char* buf, std::size_t size) {
  return ::llistxattr(path, buf, size);
}

ssize_t Get(const char* path, const char* name, void* buf, std::size_t size) {
  return ::lgetxattr(path, name, buf, size);
}

int SetFd(int fd, const char* name, const void* value, std::size_t size) {
  return ::fsetxattr(fd, name, value, size, 0);
}

int SetLink(const char* path, const char* name, const void* value, std::size_t size) {
  return ::lsetxattr(path, name, value, size, 0);
}

}  // namespace sys::xattr_calls
