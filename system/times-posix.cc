// Modification times of entries made (platform.h), on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "system/names.h"
#include "system/platform.h"

namespace sys {

using base::Status;
using base::SysError;

namespace {

// The access time left as it is, the modification time `seconds`: false
// when time_t cannot hold it.
bool TimesOf(std::int64_t seconds, struct timespec (&times)[2]) {
  if (!std::in_range<time_t>(seconds)) return false;
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return true;
}

}  // namespace

Status SetModTime(int fd, const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  if (!TimesOf(seconds, times)) return SysError("utimes", path, EOVERFLOW);
  if (::futimens(fd, times) != 0) return SysError("utimes", path, errno);
  return std::nullopt;
}

Status SetLinkModTime(const HeldDir& parent, std::string_view name, const std::string& path,
                      std::int64_t seconds) {
  const ElementName n(name);
  if (!n.ok()) return SysError("utimes", path, n.error());
  struct timespec times[2];
  if (!TimesOf(seconds, times)) return SysError("utimes", path, EOVERFLOW);
  if (::utimensat(parent.fd(), n.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("utimes", path, errno);
  }
  return std::nullopt;
}

}  // namespace sys
