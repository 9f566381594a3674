#include "tools/embed/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"

namespace embed {
namespace {

using base::Status;
using base::SysError;

// Whether the file at `path` exists and holds exactly `content`.
bool SameContent(const std::string& path, std::string_view content) {
  // A file of another size differs without being read.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != content.size()) {
    return false;
  }
  auto old = base::ReadWholeFile(path, content.size());
  return old.ok() && old.value == content;
}

// Writes all of `content` to `fd`.
Status WriteAll(int fd, const std::string& name, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Status WriteIfChanged(const std::string& path, std::string_view content) {
  if (SameContent(path, content)) return std::nullopt;

  std::string tmp = path + ".tmpXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return SysError("create temporary file", path, errno);
  // mkstemp makes the file 0600; give it the usual 0666 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  Status err;
  if (fchmod(fd, 0666 & ~mask) != 0) err = SysError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, tmp, content);
  // A failed close may be the first report of a failed write.
  if (close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysError("rename", path, errno);
  }
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace embed
