// The launcher's cache: a launcher built with --cache keeps its tree in
// <base>/kestrelbox/<name>/<key> (see doc/cache.md) and uses it again at
// later starts, checking it against the records each time, instead of
// writing it into a fresh directory under TMPDIR at every start.
//
// The base is the user's cache directory (CacheBase). It may be reached
// through links, which are resolved first: its real path is used from
// then on. It must be a directory owned by the user and writable by no
// one else, each directory above it must be root's or the user's and
// writable by no one else unless sticky, and its file system must not be
// mounted noexec (system/safe_dir.h). Below it everything is walked through descriptors, one name
// at a time and never through a link, and made 0700 where missing; each of
// kestrelbox/, <name>/ and <key>/ must be a directory owned by the user and
// writable by no one else. A tree is written into a staging directory
// beside the key (<key>.partial-<digits>, which its writer holds an
// exclusive lock on), made durable and renamed into place without
// replacing anything; a tree that differs from the records is written
// afresh and exchanged with the damaged one atomically. A start holds a
// shared lock on its key's directory while it checks and opens the tree.
// No repair or clean-up waits for a tree's exclusive lock, and none removes
// a tree without it: a damaged tree another start holds is set aside
// (<key>.old-<digits>) rather than removed, and stays whole for as long as
// that start holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "extract/extract.h"
#include "records/records.h"
#include "system/platform.h"

namespace extract {

// A key not used for this long is removed by the next start of its
// launcher that uses another key.
inline constexpr std::int64_t kUnusedKeySeconds = 7 * 24 * 3600;

// The directory below the base that holds every launcher's trees.
inline constexpr char kCacheDirName[] = "kestrelbox";

// The base of the cache, from the environment: on macOS (`darwin`)
// $HOME/Library/Caches; elsewhere $XDG_CACHE_HOME when it is an absolute
// path (it is ignored when empty or relative), else $HOME/.cache. HOME
// must be an absolute path: otherwise the error "HOME is not set" or "HOME
// is not an absolute path: <home>". The path is cleaned (base::Clean), not
// resolved.
base::Result<std::string> CacheBase(std::string_view xdgCacheHome, std::string_view home,
                                    bool darwin);

// What a name in a launcher's directory (<base>/kestrelbox/<name>) is, by
// its shape alone: a key (64 lower-case hex digits), a staging directory
// (a key, ".partial-" and decimal digits), a tree set aside for removal (a
// key, ".old-" and decimal digits), or anything else, which nothing here
// ever touches.
enum class CacheName { kOther, kKey, kStaging, kSetAside };
CacheName KindOfName(std::string_view name);

// Compares the tree in `dir` with the children of the directory record
// `root`, and so on down: every entry's type, size (a file's), permission
// bits (but a link's), link target, and the names and value sizes of its
// extended attributes that the payload carries (sys::JudgeXattr: those
// the system sets itself do not count; a file system that takes none has
// none to compare), and with `keepTimes` (a tree written with
// ExtractOptions::keepTimes) its modification time in whole seconds (a
// link's own; a later name's is its first name's, compared there), with
// one lstat and one attribute listing per entry and readlink for links,
// each directory listed once; no content is read, and `dir`'s own time is
// not looked at (it marks the key used). An entry that is not in the
// records is a difference too, and so is a later name of a file
// (DirFile::HardLink) that is not the same file (device and inode) as its
// first name ("<path>: not the same file as <its path>"). Returns the
// first difference found, "<path relative to dir>: <what>", e.g.
// "App.app/Info.plist: 3 bytes, not 9", "App.app: extended attribute
// user.note missing" or "App.app/Info.plist: modified at 1700000000, not
// 1538404306" (a directory's time is compared after everything in it), or
// what kept it from looking (a directory it cannot list); nothing when
// the tree is whole.
std::optional<std::string> CheckTree(const records::DirFile& root, const sys::HeldDir& dir,
                                     bool keepTimes = false);

// What a cached start may use besides the records; the defaults are the
// launcher's.
struct CacheOptions {
  // The environment: HOME and XDG_CACHE_HOME (empty when unset), and
  // whether the base is macOS's.
  std::string home;
  std::string xdgCacheHome;
  bool darwin = false;
  // The user the cache must belong to (the effective user).
  uid_t user = 0;
  // Now, Unix seconds, for clean-up.
  std::int64_t now = 0;
  // How a tree is written; with keepTimes, the check at each start
  // compares times too (CheckTree).
  ExtractOptions extract;
  sys::RandomSource random = sys::SecureRandom;
  // Writes one log line (base::LogLine).
  std::function<void(std::string_view)> log;
};

// The launcher's defaults: its environment, its effective user, the time,
// and base::LogLine.
CacheOptions LauncherCacheOptions();

// A tree in the cache, whole, and ready to be opened.
struct CachedTree {
  // <base>/kestrelbox/<name>.
  sys::HeldDir names;
  // <base>/kestrelbox/<name>/<key>, held with a shared lock (released when
  // it is closed).
  sys::HeldDir key;
};

// How a cached start went.
struct CacheStart {
  enum class Outcome {
    kReady,     // `tree` is whole and may be opened
    kFallBack,  // the cache cannot be used: one line says why; extract
                // into TMPDIR instead
    kFailed,    // one line says why (the payload's damage, no memory, no
                // room): exit with status 1
    kStopped,   // a stop signal came while a tree was written: its line is
                // logged; end by `signal`
  };
  Outcome outcome = Outcome::kFallBack;
  CachedTree tree;
  int signal = 0;
};

// Finds the tree of `id` in the cache below the base, checks it against
// `root` and returns it ready, or writes it there when it is missing, or
// writes it afresh and exchanges it when it differs (logging one line,
// "Repairing the cached tree <path>, <difference>", and one for each mount
// point the removal of the damaged tree leaves, MountPointLine). A repair
// tries the damaged tree's exclusive lock without waiting: had, the
// damaged tree is removed once exchanged; not had (another start holds it,
// and its app may run from it), the damaged tree is renamed
// <key>.old-<digits> and left whole for CleanCache. Before a tree is
// written, the room on the file system is checked (CheckRoom): a tree that
// cannot fit is kFailed, with the line "Error creating files, not enough
// room in ...", and nothing written. The key's directory gets the time of
// this start. Every other failure is kFallBack, its line "Not using the
// cache, <why>; extracting into TMPDIR": a base missing, or another user's
// or writable by others, a directory above it another user's or writable
// by others without the sticky bit, a base on a file system mounted
// noexec, a link or another user's directory in the
// cache's place (nothing is written inside it then), a key's directory
// that other starts keep changing. Stop signals are held back only while
// a tree is written (see Extract): one that came then ends the program by
// it once the staging directory is removed and the line logged (kStopped
// is returned only when the caller holds a StopScope of its own); a staging
// directory left by a process that ended is removed by CleanCache. Not for use while other threads create
// files: it sets the file-creation mask to 0 while it writes, so that
// files and directories get their records' permission bits exactly.
CacheStart StartCached(const records::CacheIdentity& id, const records::DirFile& root,
                       const CacheOptions& options);

// Once the tree was opened: removes, from `tree.names`, every staging
// directory and tree set aside whose exclusive lock can be taken without
// waiting (their writers are gone, and no start still holds a tree set
// aside under it; one that is held is left for a later clean-up), and
// every key but `inUse` whose directory's
// time is kUnusedKeySeconds or more before `now` and whose lock can be
// taken (set aside first, <key>.old-<digits>, then removed). Only
// directories with names of those shapes directly in `tree.names` are
// touched; all deletion goes through descriptors and never follows a link
// nor goes below a mount point (RemoveTree), which it leaves, logging one
// line (MountPointLine). Other failures are passed over silently: clean-up
// is tried again at the next start.
void CleanCache(const CachedTree& tree, std::string_view inUse, const CacheOptions& options);

}  // namespace extract
