// The mount flags on Linux: statvfs's ST_NOEXEC (a glibc and musl flag,
// not POSIX's).
#include <sys/statvfs.h>

#include <cerrno>

#include "system/safe_dir.h"

namespace sys {

base::Result<bool> MountedNoExec(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return {false, base::SysError("statvfs", path, errno)};
  return {(st.f_flag & ST_NOEXEC) != 0, std::nullopt};
}

}  // namespace sys
