// system/: everything that asks the operating system for something, and
// the only place (beside the codecs' processor dispatch) with a
// per-system #if or file: memory hints and the large-page arena
// (memory.h, arena.h), reading the executable's own text through its file
// (exe_text.h, chunk_source.h), the processors a process may use
// (processors.h), running other programs (spawn.h), and this header's
// calls. It may include base/, nothing else of the project (the mode's
// bits are its own word, mode_bits.h).
//
// The launcher's view of the operating system: random bytes, directories,
// files (worker threads are threads.h's, the stop signals signals.h's). Everything here is portable
// POSIX, implemented one job a file: held_dir-posix.cc (held directories,
// making them, links and hard links, the file-creation mask), files-posix.cc (creating
// and writing files), times-posix.cc (modification times), random-posix.cc, paths-posix.cc and signal_name.cc.
//
// A `name` argument is a single path element (names.h); any other is
// refused with NameError's error number, before anything is asked of the
// system.
//
// Every error text names the operation and the path it failed on, in the
// form "<op> <path>: <system's error text>", e.g.
// "open /tmp/kestrelbox123456789/App.app: No such file or directory".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "base/error.h"
#include "system/mode_bits.h"
#include "system/names.h"
#include "system/unique_fd.h"

namespace sys {

// Fills its argument completely with random bytes, or returns an error and
// leaves the content unspecified.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// The system's secure random source (arc4random_buf on macOS, getentropy
// elsewhere).
base::Status SecureRandom(std::span<std::uint8_t> out);

// Nine random decimal digits drawn from `random`, or its error.
base::Result<std::string> RandomDigits(const RandomSource& random);

// The directory for temporary files: $TMPDIR, or "/tmp" when that is unset
// or empty.
std::string TempDir();

// The directory holding the running program's executable file, symbolic
// links resolved; on failure the error names the path that did not
// resolve.
base::Result<std::string> OwnExecutableDir();

// A directory held open by its descriptor (opened with O_DIRECTORY and
// O_CLOEXEC), with the path it was reached by, which names it in messages
// and to other programs, and its identity (device and inode number).
// Whatever happens to the path, the descriptor keeps naming the same
// directory. Closes the descriptor when destroyed; movable, not copyable.
class HeldDir {
 public:
  HeldDir() = default;
  HeldDir(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  HeldDir(HeldDir&& other) noexcept = default;
  HeldDir& operator=(HeldDir&& other) noexcept = default;

  // Opens the existing directory `path` (a symbolic link is followed).
  // Fails with "open <path>: ..." or "stat <path>: ...".
  static base::Result<HeldDir> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // After the directory was renamed: `path` names it from now on.
  void SetPath(std::string path) { path_ = std::move(path); }

  // Whether the path still names the held directory, not followed if it is
  // a symbolic link: "lstat <path>: ..." when nothing stands there, and
  // "lstat <path>: not the directory held open" when something else does
  // (another directory renamed into its place, or a link).
  base::Status StillAt() const;

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The number of names MakeTempDir tries before it gives up.
inline constexpr int kTempDirAttempts = 10000;

// Creates a new directory `prefix` followed by nine random decimal digits
// (drawn from `random`) below `parent`, with permissions exactly 0700
// whatever the file-creation mask, and returns it held open (see
// MakeDirAt). Its path is the clean join of the working directory (when
// `parent` is relative), `parent` and the name, so it is always absolute.
// A name that already exists is never reused; another is drawn instead, up
// to kTempDirAttempts names in all. Fails with the last mkdir error
// ("mkdir <path>: File exists" when every name was taken), at once with
// any other error of MakeDirAt, with "getwd: ..." when a relative `parent`
// cannot be made absolute, or with the random source's error.
base::Result<HeldDir> MakeTempDir(
    std::string_view parent, std::string_view prefix,
    const RandomSource& random = SecureRandom);

// Creates the directory `name` (a single path element) in `parent` and
// opens it, all relative to parent's descriptor; `path` names it in
// messages and in the result. The new directory is exclusively ours: an
// existing entry is an error ("mkdir <path>: File exists"), a symbolic
// link is never followed, and the directory opened is checked to be the
// one just made (a directory owned by the effective user, with the device
// and inode that lstat gave right after mkdir), else "open <path>: not the
// directory just made". Its permissions are then set to exactly 0700,
// whatever the file-creation mask, so its owner can fill it. Other errors:
// "mkdir <path>: ...", "lstat <path>: ...", "open <path>: ...",
// "chmod <path>: ...". With `made`, *made tells whether the directory was
// made, which it may have been on failure too (when it could not then be
// opened, for one), so that the caller can take it back. The process's
// file-creation mask is changed for the moment of the mkdir; not for use
// while other threads create files.
base::Result<HeldDir> MakeDirAt(const HeldDir& parent, std::string_view name,
                                const std::string& path, bool* made = nullptr);

// Sets the permissions of the held directory to `perm & 0777` (the
// file-creation mask is not applied); "chmod <path>: ..." on failure.
base::Status ChmodDir(const HeldDir& dir, ModeBits perm);

// The process's file-creation mask (read by setting it and restoring it at
// once).
ModeBits FileCreationMask();

// Sets the process's file-creation mask to `mask & 0777` and returns the
// one it replaced. Not for use while other threads create files.
ModeBits SetFileCreationMask(ModeBits mask);

// Makes the symbolic link `name` (a single path element) in the held
// directory `parent`, relative to its descriptor, holding exactly `target`
// (which is not looked at: it may name nothing yet); `path` names it in
// messages. The link must be new: anything standing at `name`, a link
// included, is the error "symlink <path>: File exists", and nothing is
// followed or overwritten. Other errors: "symlink <path>: ...".
base::Status MakeLinkAt(const HeldDir& parent, std::string_view name,
                        const std::string& path, std::string_view target);

// Makes `name` (a single path element) in the held directory `parent`
// another name of the file at `from` (a hard link): `from` is a path
// relative to the held directory `top`, single path elements joined by
// "/", each checked as `name` is (NameError's error number otherwise); its
// last element is never followed if it is a symbolic link (linkat without
// AT_SYMLINK_FOLLOW), the directories on the way are (`top` must be a
// tree no one else can change). `path` names the new name in messages.
// The name must be new: anything standing at `name` is the error "link
// <path>: File exists". Other errors: "link <path>: ...".
base::Status MakeHardLinkAt(const HeldDir& top, std::string_view from, const HeldDir& parent,
                            std::string_view name, const std::string& path);

// Creates the new file `name` (a single path element) in the held
// directory `parent`, relative to its descriptor, with `perm & 0777` less
// the file-creation mask, and returns its descriptor, open for writing at
// any offset; `path` names it in messages. Anything standing at `name`, a
// symbolic link included, is the error "open <path>: File exists". The
// caller owns the descriptor: to learn whether what it wrote reached the
// file it closes it with CloseFile, after release(); dropped, it is
// closed without a word.
base::Result<UniqueFd> CreateFileAt(const HeldDir& parent, std::string_view name,
                               const std::string& path,
                               ModeBits perm);

// Sets the permissions of the open file `fd` to `perm & 0777` (the
// file-creation mask is not applied); "chmod <path>: ..." on failure.
base::Status ChmodFile(int fd, const std::string& path, ModeBits perm);

// The single system calls that WriteAt, TruncateFile and CloseFile are
// made of: by default pwrite(2), ftruncate(2) and close(2) themselves.
// Each takes the arguments of its system call and returns what it does,
// with errno set when that is -1. A test derives from it to put faults in
// their place (see extract/disk.h); the functions below make of them
// what they make of the system's.
class FileCalls {
 public:
  virtual ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Close(int fd);

 protected:
  ~FileCalls() = default;
};

// The system's calls.
FileCalls& SystemFileCalls() noexcept;

// Writes all of `data` to the open file `fd` at `offset`, whatever its
// position, through `calls`: a write cut short goes on where it stopped,
// and one interrupted (EINTR) is made again. "write <path>: ..." on
// failure (a disk that is full, a file size limit, whose SIGXFSZ is then
// taken as TakeFileSizeSignal in system/signals.h says; "write <path>:
// short write" when a write takes nothing), and what was written before
// it stays. Safe to call from several threads at once on one file, at
// offsets that do not overlap.
base::Status WriteAt(int fd, const std::string& path,
                     std::span<const std::uint8_t> data, std::uint64_t offset,
                     FileCalls& calls = SystemFileCalls());

// Sets the length of the open file `fd` to `size` through `calls`, again
// when interrupted: "truncate <path>: ..." (a file-size limit as for
// WriteAt).
base::Status TruncateFile(int fd, const std::string& path, std::uint64_t size,
                          FileCalls& calls = SystemFileCalls());

// Closes `fd` through `calls`: "close <path>: ..." on failure, an
// interrupted close (EINTR) counting as done. The descriptor is released
// either way.
base::Status CloseFile(int fd, const std::string& path,
                       FileCalls& calls = SystemFileCalls());

// Sets the modification time of the open file or directory `fd` to
// `seconds` (Unix time, whole seconds) and leaves its access time as it is
// (futimens with UTIME_OMIT), so that the access time keeps saying when it
// was last used; `path` names it in messages. "utimes <path>: ..." on
// failure, EOVERFLOW's text for a time the system's time_t cannot hold.
base::Status SetModTime(int fd, const std::string& path, std::int64_t seconds);

// The same for the symbolic link `name` in the held directory `parent`,
// the link itself and never what it leads to (utimensat with
// AT_SYMLINK_NOFOLLOW).
base::Status SetLinkModTime(const HeldDir& parent, std::string_view name,
                            const std::string& path, std::int64_t seconds);

// The description of signal `sig`, the same on every system ("Killed" for
// SIGKILL, "Terminated" for SIGTERM); "Unknown signal N" for a number
// outside the standard set.
std::string SignalName(int sig);

}  // namespace sys
