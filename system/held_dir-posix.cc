// Directories held by descriptor, and making them (platform.h), on POSIX
// systems; the file-creation mask, symbolic links and hard links beside them.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "system/names.h"
#include "system/platform.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

Result<HeldDir> HeldDir::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {{}, SysError("open", path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {{}, SysError("stat", path, errno)};
  return {HeldDir(std::move(fd), path, st.st_dev, st.st_ino), std::nullopt};
}

Status HeldDir::StillAt() const {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return SysError("lstat", path_, errno);
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return Error("lstat " + path_ + ": not the directory held open", base::ErrorKind::kIO);
  }
  return std::nullopt;
}

namespace {

// MakeDirAt, with the errno of a failed mkdir (0 otherwise) beside it.
Result<HeldDir> makeDirAt(int parent, const char* name,
                          const std::string& path, int* mkdirErrno) {
  *mkdirErrno = 0;
  // A mask of 077 makes mkdir give exactly 0700: a mask taking the owner's
  // read or search permission away would keep us from opening it.
  mode_t mask = ::umask(077);
  int rc = ::mkdirat(parent, name, 0700);
  int errnum = errno;
  ::umask(mask);
  if (rc != 0) {
    *mkdirErrno = errnum;
    return {{}, SysError("mkdir", path, errnum)};
  }

  // What was made, before anyone could put something else in its place,
  // and what is opened: they must be one and the same.
  struct stat made;
  if (::fstatat(parent, name, &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, SysError("lstat", path, errno)};
  }
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {{}, SysError("open", path, errno)};
  HeldDir dir(std::move(fd), path, made.st_dev, made.st_ino);
  struct stat held;
  if (::fstat(dir.fd(), &held) != 0) return {{}, SysError("stat", path, errno)};
  if (!S_ISDIR(made.st_mode) || !S_ISDIR(held.st_mode) ||
      held.st_dev != made.st_dev || held.st_ino != made.st_ino ||
      held.st_uid != ::geteuid()) {
    return {{}, Error("open " + path + ": not the directory just made",
                      base::ErrorKind::kIO)};
  }
  // Exactly 0700 even where an inherited access control list (which takes
  // the place of the mask on some systems) gave it other bits.
  if ((held.st_mode & 07777) != 0700 && ::fchmod(dir.fd(), 0700) != 0) {
    return {{}, SysError("chmod", path, errno)};
  }
  return {std::move(dir), std::nullopt};
}

// The working directory, for making a relative path absolute.
Result<std::string> workingDir() {
  std::vector<char> buf(1024);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return {{}, Error(std::string("getwd: ") + base::ErrnoText(errno),
                        base::ErrorKind::kIO)};
    }
    buf.resize(buf.size() * 2);
  }
  return {std::string(buf.data()), std::nullopt};
}

}  // namespace

Result<HeldDir> MakeTempDir(std::string_view parent, std::string_view prefix,
                            const RandomSource& random) {
  // A relative directory would make a relative path to hand to open, which
  // may even read as an option ("-n/kestrelbox...").
  std::string cwd;
  if (!parent.starts_with('/')) {
    Result<std::string> wd = workingDir();
    if (!wd.ok()) return {{}, wd.err};
    cwd = std::move(wd.value);
  }
  Status last;
  for (int i = 0; i < kTempDirAttempts; ++i) {
    Result<std::string> digits = RandomDigits(random);
    if (!digits.ok()) return {{}, digits.err};
    std::string name(prefix);
    name += digits.value;
    std::string path = base::Join({cwd, parent, name});
    int mkdirErrno = 0;
    Result<HeldDir> made = makeDirAt(AT_FDCWD, path.c_str(), path, &mkdirErrno);
    if (made.ok()) return made;
    last = made.err;
    if (mkdirErrno != EEXIST) break;
  }
  return {{}, last};
}

Result<HeldDir> MakeDirAt(const HeldDir& parent, std::string_view name,
                          const std::string& path, bool* made) {
  if (made != nullptr) *made = false;
  const ElementName n(name);
  if (!n.ok()) return {{}, SysError("mkdir", path, n.error())};
  int mkdirErrno = 0;
  Result<HeldDir> dir = makeDirAt(parent.fd(), n.c_str(), path, &mkdirErrno);
  if (made != nullptr) *made = dir.ok() || mkdirErrno == 0;
  return dir;
}

Status ChmodDir(const HeldDir& dir, ModeBits perm) {
  if (::fchmod(dir.fd(), static_cast<mode_t>(perm & 0777)) != 0) {
    return SysError("chmod", dir.path(), errno);
  }
  return std::nullopt;
}

ModeBits SetFileCreationMask(ModeBits mask) {
  return static_cast<ModeBits>(::umask(static_cast<mode_t>(mask & 0777)));
}

ModeBits FileCreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<ModeBits>(mask);
}

Status MakeLinkAt(const HeldDir& parent, std::string_view name,
                  const std::string& path, std::string_view target) {
  const ElementName n(name);
  if (!n.ok()) return SysError("symlink", path, n.error());
  // symlinkat never follows what stands at `name`: an existing entry, a
  // link or a link's target, is EEXIST.
  if (::symlinkat(std::string(target).c_str(), parent.fd(), n.c_str()) != 0) {
    return SysError("symlink", path, errno);
  }
  return std::nullopt;
}

Status MakeHardLinkAt(const HeldDir& top, std::string_view from, const HeldDir& parent,
                      std::string_view name, const std::string& path) {
  const ElementName n(name);
  if (!n.ok()) return SysError("link", path, n.error());
  // Every element of `from` keeps the call inside `top`.
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(from.find('/', at), from.size());
    if (const int e = NameError(from.substr(at, end - at)); e != 0) {
      return SysError("link", path, e);
    }
    if (end == from.size()) break;
    at = end + 1;
  }
  if (::linkat(top.fd(), std::string(from).c_str(), parent.fd(), n.c_str(), 0) != 0) {
    return SysError("link", path, errno);
  }
  return std::nullopt;
}

}  // namespace sys
