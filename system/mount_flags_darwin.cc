// The mount flags on macOS: statfs's MNT_NOEXEC (its statvfs does not
// report it).
#include <sys/mount.h>

#include <cerrno>

#include "system/safe_dir.h"

namespace sys {

base::Result<bool> MountedNoExec(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return {false, base::SysError("statfs", path, errno)};
  return {(st.f_flags & MNT_NOEXEC) != 0, std::nullopt};
}

}  // namespace sys
