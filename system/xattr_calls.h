// The system calls xattrs.cc is made of, one file per system: Linux's
// (xattrs_linux.cc), macOS's (xattrs_darwin.cc), and none elsewhere
// (xattrs_portable.cc, whose calls fail with ENOTSUP). Each returns what its
// call returns, with errno set when that is -1; none follows a link at
// `path`.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace sys::xattr_calls {

// The names at `path`, each ended by a NUL byte, into `buf` (their size
// when `size` is 0): listxattr.
ssize_t List(const char* path, char* buf, std::size_t size);
// The value of `name` at `path` into `buf` (its size when `size` is 0):
// getxattr.
ssize_t Get(const char* path, const char* name, void* buf, std::size_t size);
// Sets `name` on the open `fd`: fsetxattr.
int SetFd(int fd, const char* name, const void* value, std::size_t size);
// Sets `name` on the entry at `path` itself: setxattr.
int SetLink(const char* path, const char* name, const void* value, std::size_t size);

}  // namespace sys::xattr_calls
