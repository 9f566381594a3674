// Directories worked on through held descriptors, for the launcher's
// cache: an entry's status and a link's target without following it,
// listing, opening a directory without following a link, renaming in
// place without replacing or by exchanging, advisory locks, marking a
// directory's time, the room left on its file system and making a tree
// durable (removing one is remove_tree.h's). Everything here is portable
// POSIX but the two renames and SyncTree, whose variants for Linux and
// macOS are in dirs-posix.cc, with a portable stand-in elsewhere.
//
// `name` arguments are single path elements (names.h): anything else is
// refused with NameError's error number (EINVAL; ENAMETOOLONG for a name
// longer than kMaxNameLength). Errors read
// "<op> <dir's path>/<name>: <system's text>", as platform.h's do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "system/mode_bits.h"
#include "system/names.h"
#include "system/platform.h"

namespace sys {

// The effective user of the process (geteuid).
uid_t EffectiveUser();

// What fstatat says of an entry itself (a link is never followed).
struct EntryInfo {
  enum class Type { kFile, kDir, kLink, kOther };
  Type type = Type::kOther;
  std::uint64_t size = 0;
  // The permission bits with the setuid, setgid and sticky bits
  // (st_mode & 07777).
  ModeBits perm = 0;
  uid_t uid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Time of last modification, Unix seconds.
  std::int64_t mtime = 0;

  // Whether both name the same file.
  bool SameFile(const EntryInfo& other) const { return dev == other.dev && ino == other.ino; }
};

// The status of `name` in `dir`, not followed if it is a link: "lstat
// <path>: ..." (kind kNotExist when nothing stands there).
base::Result<EntryInfo> StatAt(const HeldDir& dir, std::string_view name);

// The status of the held directory itself: "stat <path>: ...".
base::Result<EntryInfo> StatHeld(const HeldDir& dir);

// The names in `dir` but "." and "..", in the order the system lists them:
// "open <path>: ..." or "readdir <path>: ...".
base::Result<std::vector<std::string>> ListDir(const HeldDir& dir);

// The target of the link `name` in `dir`: "readlink <path>: ...".
base::Result<std::string> ReadLinkAt(const HeldDir& dir, std::string_view name);

// Opens the directory `name` in `dir`, never following a link there (a
// link is the error "open <path>: Too many levels of symbolic links" or
// "...: Not a directory", whichever the system gives).
base::Result<HeldDir> OpenDirAt(const HeldDir& dir, std::string_view name);

// Renames `from` to `to`, both in `dir`, only when nothing stands at `to`:
// atomically where the file system can (renameat2 RENAME_NOREPLACE on
// Linux, renamex_np RENAME_EXCL on macOS). Where it cannot, `to` is looked
// at first and the directory renamed with renameat, which replaces only an
// empty directory. Something at `to`: "rename <from path>: File exists"
// (kind kIO, errno EEXIST or ENOTEMPTY's text); other failures
// "rename <from path>: ...".
base::Status RenameNoReplace(const HeldDir& dir, std::string_view from, std::string_view to);

// Exchanges the entries `a` and `b` of `dir` atomically (renameat2
// RENAME_EXCHANGE on Linux, renamex_np RENAME_SWAP on macOS): each name
// then names what the other did. Both must exist. "rename <a path>: ..."
// on failure, nothing changed; where the system has no such call,
// "rename <a path>: Operation not supported".
base::Status RenameExchange(const HeldDir& dir, std::string_view a, std::string_view b);

// The advisory locks of flock(2) on a held directory. A lock belongs to
// the descriptor (and whatever shares it): closing the HeldDir releases
// it. Taking one kind while holding the other converts it, not
// necessarily atomically.
enum class LockKind { kShared, kExclusive };

// Takes the lock `kind` on `dir`, waiting for it if `wait`. Returns true
// when held, false when it is not to be had without waiting and !wait;
// "flock <path>: ..." on any other failure.
base::Result<bool> LockDir(const HeldDir& dir, LockKind kind, bool wait);

// Sets the held directory's access and modification times to now
// (futimens): "utimes <path>: ...".
base::Status TouchDir(const HeldDir& dir);

// The room left on a file system, as statvfs gives it to a user without
// privileges (f_bavail, f_favail); on macOS as statfs gives it (f_bavail,
// f_ffree: its statvfs counts in 32 bits).
struct FreeRoom {
  // The unit of the block counts (f_frsize, else f_bsize), never 0.
  std::uint64_t blockSize = 1;
  std::uint64_t freeBlocks = 0;
  std::uint64_t freeInodes = 0;
  // False where the file system counts no inodes (f_files is 0): any
  // number fits then.
  bool countsInodes = true;
};

// The room left on the file system holding `path` (statvfs): "statvfs
// <path>: ...".
base::Result<FreeRoom> FreeRoomAt(const std::string& path);
// The same for a held directory (fstatvfs).
base::Result<FreeRoom> FreeRoomAt(const HeldDir& dir);

// Makes everything below the held directory and the directory itself
// durable: on Linux syncfs(2) on its file system, elsewhere fsync(2) of
// every file and directory in the tree (no link followed). "sync
// <path>: ..." on failure.
base::Status SyncTree(const HeldDir& dir);

// Makes the entries of the held directory durable (fsync): "sync
// <path>: ...".
base::Status SyncDir(const HeldDir& dir);

}  // namespace sys
