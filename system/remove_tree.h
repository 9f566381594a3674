// Removing a tree through descriptors: the one way the launcher deletes
// what is below a directory, whether it takes back a tree it was writing
// (RemoveEntries, with the entries it made) or removes a whole tree of the
// cache (RemoveTree, which lists it first).
//
// Both hold to the same rules:
//   - every entry is reached from the top directory one name at a time,
//     never through a symbolic link: a link anywhere is removed as itself
//     and what it points to is left alone;
//   - nothing is entered, changed or removed on another file system: a
//     directory whose device differs from the top's (something is mounted
//     there) is left as it is, with everything below it, and the caller
//     is told its path (RemovalObserver);
//   - directories are made readable, writable and searchable by their
//     owner (0700) before they are emptied, without following a link
//     (fchmodat with AT_SYMLINK_NOFOLLOW where the system has it: macOS,
//     glibc 2.32 and later; elsewhere the directory opened without
//     following a link, checked to be the one seen, and changed through
//     its descriptor), so that a directory its owner cannot read goes too;
//   - at most two descriptors are held at a time, however deep the tree,
//     so that a removal still works when the descriptors ran out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "system/dirs.h"
#include "system/platform.h"

namespace sys {

// The index that stands for the top directory itself.
inline constexpr std::uint32_t kTreeTop = UINT32_MAX;

// The deepest a removal goes below its top directory; deeper entries stay.
inline constexpr int kMaxRemoveDepth = 1024;

// One entry below a top directory: `name` in the directory that is entry
// `parent` (an earlier one), or in the top directory itself.
struct TreeEntry {
  std::string_view name;
  std::uint32_t parent = kTreeTop;
  bool isDir = false;
};

// Told of what a removal leaves on purpose; called on the removing thread.
class RemovalObserver {
 public:
  virtual ~RemovalObserver() = default;
  // The directory at `path` (the top's path joined with the names down to
  // it; cut short past 4 KiB) has another file system mounted on it: it
  // and everything below it stay. Must not throw.
  virtual void MountPointLeft(std::string_view path) noexcept = 0;
  // The entry `entry` of a RemoveEntries list was removed. Must not throw.
  virtual void Removed(std::size_t entry) noexcept { (void)entry; }
};

// The first entry a removal could not remove, and why.
struct RemovalFailure {
  std::size_t entry = kTreeTop;  // an index into the entries, or the top
  int errnum = 0;         // the system's error (EXDEV: below a mount point)
  bool failed() const { return errnum != 0; }
};

// Removes the entries `entries` (every directory before the entries it
// holds) from below the top directory `top`, by the rules above: the
// directories first made 0700, outermost first, then every entry removed
// in the reverse order, each as what it was listed as (a directory as a
// directory, anything else, links included, as itself). Entries that are
// not there, or not what is listed, are passed over; so is whatever lies
// below a name that is no single path element. Whatever cannot be removed
// stays. Allocates no memory and never throws, so that it can run after
// memory ran out. Returns the first failure, in the order of removal
// (nothing there is no failure; a mount point left is none either).
RemovalFailure RemoveEntries(const HeldDir& top, std::span<const TreeEntry> entries,
                             RemovalObserver* observer) noexcept;

// Removes the directory `name` of `parent` and everything below it by the
// rules above, listing each directory once before anything is removed.
// Only when the directory at `name` is `expected` (same device and inode)
// is anything removed: otherwise "remove <path>: not the directory
// expected". A `name` with another file system mounted on it is left
// whole: "remove <path>: a file system is mounted there" (the observer is
// told too). Removes what it can and returns the first failure ("remove
// <path>: ..."); a directory below which something was left is such a
// failure ("...: Directory not empty").
base::Status RemoveTree(const HeldDir& parent, std::string_view name, const EntryInfo& expected,
                        RemovalObserver* observer = nullptr);

}  // namespace sys
