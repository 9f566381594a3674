// Taking back a partly written tree.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrelbox {

// The index that stands for the top directory itself.
inline constexpr std::uint32_t kTopEntry = UINT32_MAX;

// One entry made below a top directory: `name` in the directory that is
// entry `parent` (an earlier one), or in the top directory itself.
struct MadeEntry {
  std::string_view name;
  std::uint32_t parent = kTopEntry;
  bool isDir = false;
};

// Removes the entries `made` (in the order they were made: every
// directory before what it holds) from below the top directory held open
// as `top`, deepest first: directories are first made searchable and
// writable by their owner again (0700), then every entry is removed in the
// reverse of its making. Everything goes through descriptors opened from
// `top` one name at a time, and no symbolic link is followed: a link is
// removed as itself. Entries that are not there, or not what was made, are
// passed over; whatever cannot be removed stays. Allocates no memory and
// never throws, so that it can run after memory ran out; it does not call
// into the logger either.
void RollBack(int top, std::span<const MadeEntry> made) noexcept;

}  // namespace kestrelbox
