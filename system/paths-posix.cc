// Where things are (platform.h) on POSIX systems: the temporary directory
// and the running program's own.

#include <stdlib.h>  // realpath
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/path.h"
#include "system/platform.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

base::Result<std::string> OwnExecutableDir() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return {{}, base::Error("cannot find its own executable")};
  }
  path.resize(std::strlen(path.c_str()));
#else
  std::string path = "/proc/self/exe";
#endif
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {{}, base::SysError("resolve", path, errno)};
  std::string dir = base::Join({real, ".."});
  std::free(real);
  return {std::move(dir), std::nullopt};
}

}  // namespace sys
