#include "tools/embed/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/embed/sys_error.h"

namespace embed {
namespace {

using base::Error;
using base::Status;

// Whether the file at `path` exists and holds exactly `content`.
bool SameContent(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) == content.size()) {
    std::vector<char> buf(1 << 20);
    std::size_t off = 0;
    same = true;
    while (same) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        same = n == 0 && off == content.size();
        break;
      }
      auto len = static_cast<std::size_t>(n);
      same = off + len <= content.size() &&
             std::memcmp(buf.data(), content.data() + off, len) == 0;
      off += len;
    }
  }
  close(fd);
  return same;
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
  fchmod(fd, 0666 & ~mask);

  Status err;
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write", tmp, errno);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 && !err) err = SysError("write", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) {
    err = SysError("rename", path, errno);
  }
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace embed
