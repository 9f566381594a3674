/*
 * Splits members between a memory budget and one shared temporary file. Keep first tries to
 * reserve room in held_; failing that, it calls Open, claims a range from end_ and writes there.
 * Load reads such a range back; positioned I/O leaves no shared file offset to guard.
 */
#include "tools/embed/spill.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace embed {

MemberSpill::~MemberSpill() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status MemberSpill::Open() {
  std::lock_guard<std::mutex> lock(openMu_);
  // After a failed attempt fd_ is still -1, so the next call tries again.
  if (fd_ >= 0) return std::nullopt;
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                     "/kestrelbox-embed-spill.XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return base::SysError("create temporary file", name, errno);
  // Nobody else needs it, and it goes with the process however that ends.
  ::unlink(name.c_str());
  path_ = std::move(name);
  fd_ = fd;
  return std::nullopt;
}

base::Result<std::optional<SpillLocation>> MemberSpill::Keep(
    std::string_view member) {
  std::size_t held = held_.load();
  while (held + member.size() <= budget_) {
    // A failed exchange reloads held, so the budget is tested afresh: with budget 10 and 8 held, 3
    // more bytes go to disk.
    if (held_.compare_exchange_weak(held, held + member.size())) {
      return {std::nullopt, std::nullopt};
    }
  }
  if (base::Status err = Open()) return {std::nullopt, std::move(err)};
  // Claiming the range atomically keeps concurrent writers apart; a failed write leaves its range
  // unused.
  const SpillLocation at{.Offset = end_.fetch_add(member.size()),
                         .Size = member.size()};
  std::size_t done = 0;
  while (done < member.size()) {
    ssize_t n = ::pwrite(fd_, member.data() + done, member.size() - done,
                         static_cast<off_t>(at.Offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {std::nullopt, base::SysError("write", path_, n < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {at, std::nullopt};
}

base::Result<std::string> MemberSpill::Load(SpillLocation at) const {
  std::string out(at.Size, '\0');
  std::size_t done = 0;
  while (done < at.Size) {
    ssize_t n = ::pread(fd_, out.data() + done, at.Size - done,
                        static_cast<off_t>(at.Offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the member did; errno is not set then, hence EIO.
    if (n <= 0) return {std::string(), base::SysError("read", path_, n < 0 ? errno : EIO)};
    done += static_cast<std::size_t>(n);
  }
  return {std::move(out), std::nullopt};
}

}  // namespace embed
