#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

Result<std::string> ReadWholeFd(int fd, std::string_view path, std::size_t limit) {
  Result<std::string> r;
  // One byte more than the limit tells "exactly at the limit" from "over".
  const std::size_t cap = limit == kNoLimit ? limit : limit + 1;
  // kReadChunk when the file reports no size (a pipe, an empty file, most
  // of /proc).
  std::size_t size = kReadChunk;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Room for the whole file and the read that finds its end.
    size = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string data(std::min(size, cap), '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) {
      if (len == cap) {
        r.err = SysError("read", path, EFBIG);
        return r;
      }
      const std::size_t grow = std::max(len, kReadChunk);
      data.resize(cap - len > grow ? len + grow : cap);
    }
    ssize_t n = read(fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = SysError("read", path, errno);
      return r;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  r.value = std::move(data);
  return r;
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  Result<std::string> r = ReadWholeFd(fd, path, limit);
  close(fd);
  return r;
}

}  // namespace base
