// The check of the directories on a path; the mount flags are read in the
// per-system mount_flags_*.cc.

#include "system/safe_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace sys {
namespace {


// The directory above the real path `dir`, or "/" for "/".
std::string Parent(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Why the directory `dir` itself is shared (see WhyShared), or what kept
// it from being looked at.
std::optional<std::string> WhyDirShared(const std::string& dir, uid_t user) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::SysError("lstat", dir, errno).Text();
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  const DirOwnership owner{static_cast<ModeBits>(st.st_mode & 07777), st.st_uid,
                           st.st_gid};
  if (std::optional<std::string> why = WhyShared(owner, user)) return dir + ": " + *why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WhyShared(const DirOwnership& dir, uid_t user) {
  if (dir.uid != 0 && dir.uid != user) {
    return "owned by uid " + std::to_string(dir.uid) + ", neither root nor uid " +
           std::to_string(user);
  }
  if ((dir.perm & S_ISVTX) != 0) return std::nullopt;
  if ((dir.perm & S_IWOTH) != 0) {
    return "writable by others without the sticky bit (mode " + Octal(dir.perm) + ")";
  }
  if ((dir.perm & S_IWGRP) != 0) {
    return "writable by its group (gid " + std::to_string(dir.gid) +
           ") without the sticky bit (mode " + Octal(dir.perm) + ")";
  }
  return std::nullopt;
}

base::Result<std::string> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {{}, base::SysError("realpath", path, errno)};
  std::string out = real;
  std::free(real);
  return {std::move(out), std::nullopt};
}

namespace {

// WhyNotForApps, `real` itself held to WhyShared when `itself`.
std::optional<std::string> Check(const std::string& real, uid_t user, bool itself) {
  // Nothing can be made in a file: making something there says so.
  struct stat st;
  if (::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
  if (real != "/" || itself) {
    for (std::string dir = itself ? real : Parent(real);; dir = Parent(dir)) {
      if (std::optional<std::string> why = WhyDirShared(dir, user)) return why;
      if (dir == "/") break;
    }
  }
  // A flag that cannot be read refuses nothing: writing or running the app
  // then says what is wrong.
  if (base::Result<bool> noexec = MountedNoExec(real); noexec.ok() && noexec.value) {
    return real + ": on a file system mounted noexec";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WhyNotForApps(const std::string& real, uid_t user) {
  return Check(real, user, true);
}

std::optional<std::string> WhyNotForAppsAbove(const std::string& real, uid_t user) {
  return Check(real, user, false);
}

}  // namespace sys
