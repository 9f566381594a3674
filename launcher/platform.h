// The launcher's view of the operating system: random bytes, directories,
// files and child processes. Everything here is portable POSIX; the one
// source file that implements it is platform-posix.cc.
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

#include "base/error.h"
#include "filestore/file.h"

namespace kestrelbox {

// Fills its argument completely with random bytes, or returns an error and
// leaves the content unspecified.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;

// The system's secure random source (arc4random_buf on macOS, getentropy
// elsewhere).
base::Status SecureRandom(std::span<std::uint8_t> out);

// The directory for temporary files: $TMPDIR, or "/tmp" when that is unset
// or empty.
std::string TempDir();

// The number of names MakeTempDir tries before it gives up.
inline constexpr int kTempDirAttempts = 10000;

// Creates a new directory `prefix` followed by nine random decimal digits
// (drawn from `random`) below `parent`, with permissions 0700 less the
// file-creation mask, and returns its path: the clean join of `parent` and
// the name. A name that already exists is never reused; another is drawn
// instead, up to kTempDirAttempts names in all. Fails with the last mkdir
// error ("mkdir <path>: File exists" when every name was taken), at once
// with any other mkdir error, or with the random source's error.
base::Result<std::string> MakeTempDir(
    std::string_view parent, std::string_view prefix,
    const RandomSource& random = SecureRandom);

// Creates the directory `path` and any missing directories above it, each
// with `perm & 0777` less the file-creation mask. A directory that already
// exists is accepted unchanged. A non-directory standing at `path` or above
// it is an error naming the non-directory ("mkdir <path or the ancestor
// in the way>: Not a directory").
base::Status MkdirAll(const std::string& path, filestore::FileMode perm);

// Writes `data` to the file `path`: creates it with `perm & 0777` less the
// file-creation mask, or truncates an existing one (which keeps its
// permissions), writes every byte and closes it. On failure returns
// "open <path>: ...", "write <path>: ..." or "close <path>: ..."; what was
// written before the failure stays.
base::Status WriteFile(const std::string& path,
                            std::span<const std::uint8_t> data,
                            filestore::FileMode perm);

// Finds the executable `file` the way a shell does: a name holding "/" is
// taken as it stands; otherwise each element of $PATH is tried in order, an
// empty element meaning the current directory (an unset or empty PATH
// holds no directory at all). Returns the path found, or
// the error `exec: "<file>": executable file not found in $PATH`.
base::Result<std::string> LookPath(std::string_view file);

// Runs the program `file`, found with LookPath, with `args` as its
// arguments (after its name), its standard input, output and error on the
// null device, and this process's environment and working directory; waits
// for it, and only for it, to end. Succeeds when it exits with status 0.
// Otherwise the error is LookPath's, "fork/exec <path>: <error>" when it
// cannot be started, "exit status N", or "signal: " + SignalName(signal).
base::Status Run(std::string_view file, std::span<const std::string> args);

// The description of signal `sig`, the same on every system ("Killed" for
// SIGKILL, "Terminated" for SIGTERM); "Unknown signal N" for a number
// outside the standard set.
std::string SignalName(int sig);

}  // namespace kestrelbox
