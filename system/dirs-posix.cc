// Directories through held descriptors (dirs.h) on POSIX systems; the
// atomic renames, the file-system sync and the room left are Linux's and
// macOS's own.

#include "system/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat; renameat2 (Linux), renameatx_np (macOS)
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/mount.h>  // statfs: macOS's statvfs counts blocks in 32 bits
#else
#include <sys/statvfs.h>
#endif

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

namespace {

// Closes a directory stream, and with it the descriptor it reads.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Used for error texts and for the path a HeldDir remembers. The system calls get dir.fd() and the
// bare name instead, so they do not walk this path again.
std::string PathOf(const HeldDir& dir, std::string_view name) {
  return base::Join({dir.path(), name});
}

EntryInfo InfoOf(const struct stat& st) {
  EntryInfo info;
  // Pipes, sockets and devices all end up as kOther. kLink can come only from StatAt, whose
  // fstatat does not follow links.
  info.type = S_ISREG(st.st_mode)   ? EntryInfo::Type::kFile
              : S_ISDIR(st.st_mode) ? EntryInfo::Type::kDir
              : S_ISLNK(st.st_mode) ? EntryInfo::Type::kLink
                                    : EntryInfo::Type::kOther;
  // st_size is signed, and a negative one cast to std::uint64_t would become an enormous size, so
  // it counts as 0.
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Drops the file type bits that share st_mode: a regular file's 0100640 becomes 0640.
  info.perm = static_cast<ModeBits>(st.st_mode & 07777);
  info.uid = st.st_uid;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mtime = static_cast<std::int64_t>(st.st_mtime);
  return info;
}

#if defined(__APPLE__)
using FsStat = struct statfs;
int StatFs(const char* path, FsStat* st) { return ::statfs(path, st); }
int StatFs(int fd, FsStat* st) { return ::fstatfs(fd, st); }

FreeRoom RoomOf(const FsStat& fs) {
  FreeRoom room;
  // Keeps FreeRoom's rule that blockSize is never 0, so a caller may divide by it.
  room.blockSize = fs.f_bsize != 0 ? fs.f_bsize : 1;
  room.freeBlocks = fs.f_bavail;
  room.freeInodes = fs.f_ffree;
  room.countsInodes = fs.f_files != 0;
  return room;
}
#else
using FsStat = struct statvfs;
// Overloaded on path and descriptor, under the same names as the macOS pair above, so that both
// FreeRoomAt functions read the same on either system.
int StatFs(const char* path, FsStat* st) { return ::statvfs(path, st); }
int StatFs(int fd, FsStat* st) { return ::fstatvfs(fd, st); }

FreeRoom RoomOf(const FsStat& vfs) {
  FreeRoom room;
  // f_bavail counts in units of f_frsize, while f_bsize may be a larger preferred transfer size.
  // With f_frsize 4096, f_bsize 1048576 and 100 blocks left, the room is 409600 bytes, not 100
  // MiB. f_bsize serves only where f_frsize is 0.
  room.blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize != 0 ? vfs.f_bsize : 1;
  room.freeBlocks = vfs.f_bavail;
  room.freeInodes = vfs.f_favail;
  room.countsInodes = vfs.f_files != 0;
  return room;
}
#endif

#if !defined(__linux__)
// The deepest SyncWalk goes.
constexpr int kMaxSyncDepth = 1024;

// The fsync of every file and directory below the directory `fd` (which is
// not closed), then of `fd` itself: the first failure, or 0. (Linux syncs
// the whole file system at once instead.)
int SyncWalk(int fd, int depth) {
  int first = 0;
  if (depth < kMaxSyncDepth) {
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) {
      if (listing >= 0) ::close(listing);
      return errno;
    }
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links, pipes, sockets and devices are passed over before the open below: opening a pipe
      // for reading could block until a writer comes.
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      // The entry may have been swapped since fstatat looked at it. O_NOFOLLOW refuses a link put
      // there meanwhile, and O_DIRECTORY refuses anything but a directory where one was seen.
      const int sub = ::openat(fd, e->d_name,
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
      if (sub < 0) {
        if (first == 0) first = errno;
        continue;
      }
      // A directory is synced by the recursive call itself, after what it holds, so only a file
      // needs its fsync here.
      const int rc = S_ISDIR(st.st_mode) ? SyncWalk(sub, depth + 1) : (::fsync(sub) == 0 ? 0 : errno);
      // A failure does not end the walk: the remaining entries are still synced, and the first
      // error number is the one reported.
      if (first == 0) first = rc;
      ::close(sub);
    }
    ::closedir(d);
  }
  if (::fsync(fd) != 0 && first == 0) first = errno;
  return first;
}
#endif

}  // namespace

uid_t EffectiveUser() { return ::geteuid(); }

Result<EntryInfo> StatAt(const HeldDir& dir, std::string_view name) {
  const ElementName n(name);
  // The name is checked before the system sees it, so "..", or a name with a slash, cannot lead
  // out of `dir`.
  if (!n.ok()) return {{}, SysError("lstat", PathOf(dir, name), n.error())};
  struct stat st;
  if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, SysError("lstat", PathOf(dir, name), errno)};
  }
  return {InfoOf(st), std::nullopt};
}

Result<EntryInfo> StatHeld(const HeldDir& dir) {
  struct stat st;
  // Asks the descriptor, not the path, so the answer is about the held directory even after it was
  // renamed or another took its place.
  if (::fstat(dir.fd(), &st) != 0) return {{}, SysError("stat", dir.path(), errno)};
  return {InfoOf(st), std::nullopt};
}

Result<std::vector<std::string>> ListDir(const HeldDir& dir) {
  // Opens "." anew instead of duplicating dir.fd(): a duplicate shares its read position, so a
  // second listing would begin where the first one stopped.
  UniqueFd listing(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return {{}, SysError("open", dir.path(), errno)};
  // Closed with the stream, on the way out of a failure to store a name
  // too.
  const std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
  // fdopendir takes the descriptor over only when it succeeds. On failure `listing` still owns it
  // and closes it.
  if (d == nullptr) return {{}, SysError("open", dir.path(), errno)};
  listing.release();  // the stream's now, closed with it
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before every call, since storing a name may have changed it.
  errno = 0;
  while (const struct dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (const int errnum = errno; errnum != 0) {
    return {{}, SysError("readdir", dir.path(), errnum)};
  }
  return {std::move(names), std::nullopt};
}

Result<std::string> ReadLinkAt(const HeldDir& dir, std::string_view name) {
  const ElementName n(name);
  if (!n.ok()) return {{}, SysError("readlink", PathOf(dir, name), n.error())};
  std::string target(256, '\0');
  for (;;) {
    const ssize_t len = ::readlinkat(dir.fd(), n.c_str(), target.data(), target.size());
    if (len < 0) return {{}, SysError("readlink", PathOf(dir, name), errno)};
    // readlinkat cuts a long target off without saying so, so a result that fills the buffer may
    // be incomplete; only a shorter one is known to be whole. A target of 256 characters is read
    // again with 512, and one of 3000 is returned once the buffer has grown to 4096.
    if (static_cast<std::size_t>(len) < target.size()) {
      target.resize(static_cast<std::size_t>(len));
      return {std::move(target), std::nullopt};
    }
    target.resize(target.size() * 2);
  }
}

Result<HeldDir> OpenDirAt(const HeldDir& dir, std::string_view name) {
  const std::string path = PathOf(dir, name);
  const ElementName n(name);
  if (!n.ok()) return {{}, SysError("open", path, n.error())};
  UniqueFd fd(::openat(dir.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {{}, SysError("open", path, errno)};
  struct stat st;
  // Device and inode come from the open descriptor, not from a second look at the name, so they
  // belong to the directory held even if the name changes hands in between.
  if (::fstat(fd.get(), &st) != 0) return {{}, SysError("stat", path, errno)};
  return {HeldDir(std::move(fd), path, st.st_dev, st.st_ino), std::nullopt};
}

Status RenameNoReplace(const HeldDir& dir, std::string_view from, std::string_view to) {
  const std::string path = PathOf(dir, from);
  const ElementName f(from), t(to);
  if (!f.ok() || !t.ok()) return SysError("rename", path, f.ok() ? t.error() : f.error());
#if defined(__linux__)
  if (::renameat2(dir.fd(), f.c_str(), dir.fd(), t.c_str(), RENAME_NOREPLACE) == 0) {
    return std::nullopt;
  }
  // EINVAL (the file system does not know the flag) and ENOSYS (the kernel lacks the call) lead on
  // to the fallback below. Any other error is final, EEXIST for a taken name among them.
  if (errno != EINVAL && errno != ENOSYS) return SysError("rename", path, errno);
#elif defined(__APPLE__)
  if (::renameatx_np(dir.fd(), f.c_str(), dir.fd(), t.c_str(), RENAME_EXCL) == 0) {
    return std::nullopt;
  }
  if (errno != ENOTSUP && errno != EINVAL) return SysError("rename", path, errno);
#endif
  // No atomic way on this file system: renameat replaces only an empty
  // directory, and what stands there is looked at first.
  struct stat st;
  // On its own, renameat would silently replace a file at `to` when `from` is a file too. A link
  // at `to` counts as taken even if it dangles, because it is not followed.
  if (::fstatat(dir.fd(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return SysError("rename", path, EEXIST);
  }
  if (::renameat(dir.fd(), f.c_str(), dir.fd(), t.c_str()) != 0) {
    return SysError("rename", path, errno);
  }
  return std::nullopt;
}

Status RenameExchange(const HeldDir& dir, std::string_view a, std::string_view b) {
  const std::string path = PathOf(dir, a);
  const ElementName x(a), y(b);
  if (!x.ok() || !y.ok()) return SysError("rename", path, x.ok() ? y.error() : x.error());
#if defined(__linux__)
  if (::renameat2(dir.fd(), x.c_str(), dir.fd(), y.c_str(), RENAME_EXCHANGE) != 0) {
    return SysError("rename", path, errno);
  }
  return std::nullopt;
#elif defined(__APPLE__)
  if (::renameatx_np(dir.fd(), x.c_str(), dir.fd(), y.c_str(), RENAME_SWAP) != 0) {
    return SysError("rename", path, errno);
  }
  return std::nullopt;
#else
  // Plain renames through a spare name would leave a moment in which one of the names is missing,
  // so the exchange is refused here, not imitated.
  return SysError("rename", path, ENOTSUP);
#endif
}

Result<bool> LockDir(const HeldDir& dir, LockKind kind, bool wait) {
  const int op = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (::flock(dir.fd(), op) != 0) {
    // A signal can interrupt the wait for a lock; that is no failure, so the call is made again.
    if (errno == EINTR) continue;
    // A lock held elsewhere is an answer, not an error. The value is false in both cases, so
    // callers must look at ok() to tell this from the failure below.
    if (errno == EWOULDBLOCK && !wait) return {false, std::nullopt};
    return {false, SysError("flock", dir.path(), errno)};
  }
  return {true, std::nullopt};
}

Status TouchDir(const HeldDir& dir) {
  // Null times mean now for both. This asks for ownership of the directory or write permission on
  // it, not for a descriptor opened for writing, so one opened read-only will do.
  if (::futimens(dir.fd(), nullptr) != 0) return SysError("utimes", dir.path(), errno);
  return std::nullopt;
}

Result<FreeRoom> FreeRoomAt(const std::string& path) {
  FsStat st;
  // The error text says statvfs on macOS too, although StatFs calls statfs there.
  if (StatFs(path.c_str(), &st) != 0) return {{}, SysError("statvfs", path, errno)};
  return {RoomOf(st), std::nullopt};
}

Result<FreeRoom> FreeRoomAt(const HeldDir& dir) {
  FsStat st;
  if (StatFs(dir.fd(), &st) != 0) return {{}, SysError("statvfs", dir.path(), errno)};
  return {RoomOf(st), std::nullopt};
}

Status SyncTree(const HeldDir& dir) {
#if defined(__linux__)
  // One call for the whole file system: far cheaper than an fsync a file,
  // each of which waits for its own journal commit.
  if (::syncfs(dir.fd()) != 0) return SysError("sync", dir.path(), errno);
  return std::nullopt;
#else
  // SyncWalk returns the error number because errno itself may have been overwritten by the calls
  // that follow the failure.
  if (const int errnum = SyncWalk(dir.fd(), 0)) return SysError("sync", dir.path(), errnum);
  return std::nullopt;
#endif
}

Status SyncDir(const HeldDir& dir) {
  // Covers names added, renamed or removed in this directory, not the contents of the files they
  // name; those need a sync of their own.
  if (::fsync(dir.fd()) != 0) return SysError("sync", dir.path(), errno);
  return std::nullopt;
}

}  // namespace sys
