// Whether a directory may hold a tree that is then handed to another
// program by its path: no one but the user and root may be able to rename
// or replace anything on the way to it, and its file system must let
// programs run from it. No path handed to `open` can be made safe in a
// directory another user may rename entries of (one writable by group or
// others without the sticky bit, or another user's): they may swap the
// tree for one of their own between the last check and the exec. So such
// a directory is refused before anything is written in it, as ssh's strict
// modes refuse one. Access control lists are not looked at.
//
// Everything here is portable POSIX but the mount flags, read per system:
// statvfs's ST_NOEXEC on Linux (mount_flags_linux.cc), statfs's
// MNT_NOEXEC on macOS (mount_flags_darwin.cc), and nothing elsewhere
// (mount_flags_portable.cc).
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.h"
#include "system/mode_bits.h"

namespace sys {

// What the rule looks at in one directory.
struct DirOwnership {
  // The permission bits with the setuid, setgid and sticky bits
  // (st_mode & 07777).
  ModeBits perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Why a directory described by `dir` lets someone other than `user` and
// root rename or replace its entries, or nothing when it does not: owned
// by another user ("owned by uid 12345, neither root nor uid 1000"), or
// writable without the sticky bit by others ("writable by others without
// the sticky bit (mode 0777)") or by its group ("writable by its group
// (gid 20) without the sticky bit (mode 0775)"). The sticky bit lets only
// an entry's owner (and the directory's) rename it: /tmp (1777, root's)
// passes.
std::optional<std::string> WhyShared(const DirOwnership& dir, uid_t user);

// The real path of `path`, every link and "." or ".." resolved (realpath):
// "realpath <path>: ..." on failure, with the kinds of base::SysError.
base::Result<std::string> RealPath(const std::string& path);

// Whether the directory `real`, a real path (see RealPath), may hold a
// tree for `user` to open: each directory from it up to "/" passes
// WhyShared, and its file system is not mounted noexec. Returns why not,
// "<directory>: <reason>", naming the first directory that fails from
// `real` upwards, e.g. "/srv/shared: writable by others without the
// sticky bit (mode 0777)" or "/mnt/usb: on a file system mounted noexec";
// a directory that cannot be looked at is refused with the error
// ("lstat <directory>: ...", or "<directory>: not a directory" when
// something else stands there now). Nothing when it may, and nothing when
// `real` is not a directory: making anything in it says what is wrong.
std::optional<std::string> WhyNotForApps(const std::string& real, uid_t user);

// The same, but `real` itself is not held to WhyShared, only the
// directories above it: for a caller that holds it to a stricter rule of
// its own (the cache's base must be the user's and writable by no one
// else). Its file system must still not be mounted noexec.
std::optional<std::string> WhyNotForAppsAbove(const std::string& real, uid_t user);

// Whether the file system holding `path` is mounted noexec (nothing on it
// may be run): "statvfs <path>: ..." or "statfs <path>: ..." on failure;
// false where the system does not say (neither Linux nor macOS).
base::Result<bool> MountedNoExec(const std::string& path);

}  // namespace sys
