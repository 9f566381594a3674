// Taking back a partly written tree.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "system/platform.h"
#include "system/remove_tree.h"

namespace extract {

// The index that stands for the top directory itself.
inline constexpr std::uint32_t kTopEntry = sys::kTreeTop;

// One entry made below a top directory: `name` in the directory that is
// entry `parent` (an earlier one), or in the top directory itself.
using MadeEntry = sys::TreeEntry;

// The line logged for a directory left in place because another file
// system is mounted on it, "Leaving <path> in place: a file system is
// mounted there", written into `out` (cut short to fit) without
// allocating.
std::string_view MountPointLine(std::string_view path, std::span<char> out) noexcept;

// Logs MountPointLine for `path` (base::LogLine), allocating nothing: what
// every removal of an extracted tree does for a directory it leaves.
void LogMountPointLeft(std::string_view path) noexcept;

// Removes the entries `made` (in the order they were made: every
// directory before what it holds) from below the top directory `top`,
// deepest first, as RemoveEntries does (system/remove_tree.h): through
// descriptors opened from `top` one name at a time, no symbolic link
// followed, nothing on another file system touched. Entries that are not
// there, or not what was made, are passed over; whatever cannot be removed
// stays. A directory left because something is mounted on it is logged
// (MountPointLine, base::LogLine), one line each. Allocates no memory and
// never throws, so that it can run after memory ran out.
void RollBack(const sys::HeldDir& top, std::span<const MadeEntry> made) noexcept;

}  // namespace extract
