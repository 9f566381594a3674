// Creating and writing files (platform.h) on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "system/names.h"
#include "system/platform.h"
#include "system/signals.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

namespace {

// The largest count handed to one write(2): macOS refuses counts above
// INT_MAX.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

}  // namespace
// The mode passes through the process's creation mask, so 0666 under a mask of 022 gives 0644;
// ChmodFile sets bits regardless of the mask.
Result<UniqueFd> CreateFileAt(const HeldDir& parent, std::string_view name,
                              const std::string& path, ModeBits perm) {
  const ElementName n(name);
  if (!n.ok()) return {{}, SysError("open", path, n.error())};
  // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST, so no existing file is
  // opened or truncated.
  UniqueFd fd(::openat(parent.fd(), n.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(perm & 0777)));
  if (!fd.valid()) return {{}, SysError("open", path, errno)};
  return {std::move(fd), std::nullopt};
}

Status ChmodFile(int fd, const std::string& path, ModeBits perm) {
  if (::fchmod(fd, static_cast<mode_t>(perm & 0777)) != 0) return SysError("chmod", path, errno);
  return std::nullopt;
}

ssize_t FileCalls::Pwrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int FileCalls::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }

int FileCalls::Close(int fd) { return ::close(fd); }

// constinit rules out run-time initialisation, so other static initialisers may already use this
// shared object.
FileCalls& SystemFileCalls() noexcept {
  static constinit struct : FileCalls {} system;
  return system;
}

// Empty data succeeds without a call. After an error, earlier pieces may already be in the file.
Status WriteAt(int fd, const std::string& path,
               std::span<const std::uint8_t> data, std::uint64_t offset,
               FileCalls& calls) {
  while (!data.empty()) {
    // With 2.5 GiB left, full writes go out as 1 GiB, 1 GiB and 0.5 GiB.
    ssize_t n = calls.Pwrite(fd, data.data(), std::min(data.size(), kMaxWrite),
                         static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and makes no progress; retrying it could loop forever, so it
    // becomes an error of its own.
    if (n <= 0) {
      // Saved first, since a later call may overwrite errno.
      const int errnum = errno;
      if (n < 0 && errnum == EFBIG) TakeFileSizeSignal();
      return n < 0 ? SysError("write", path, errnum)
                   : Error("write " + path + ": short write", base::ErrorKind::kIO);
    }
    // A partial write is normal: after 10 of 100 bytes, the next call sends the other 90 at offset
    // + 10.
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Status TruncateFile(int fd, const std::string& path, std::uint64_t size,
                    FileCalls& calls) {
  while (calls.Ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int errnum = errno;
    if (errnum == EFBIG) TakeFileSizeSignal();
    if (errnum != EINTR) return SysError("truncate", path, errnum);
  }
  return std::nullopt;
}

// EINTR counts as closed: on Linux the descriptor is already released, and a second close could
// hit one that another thread has just opened.
Status CloseFile(int fd, const std::string& path, FileCalls& calls) {
  if (calls.Close(fd) != 0 && errno != EINTR) return SysError("close", path, errno);
  return std::nullopt;
}

}  // namespace sys
