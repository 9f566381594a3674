// Whether a tree fits on a file system before it is written: what the
// records need against what statvfs says is free.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "records/records.h"
#include "system/dirs.h"

namespace extract {

// What writing a tree takes.
struct RoomNeeded {
  // Every file's Size rounded up to whole blocks, in bytes; less, for a
  // file whose member index marks members of zeros (Member::Zeros), which
  // the launcher leaves holes: the blocks its other members reach into.
  // Marks count only in an index whose members each decode on their own
  // in one piece of records::kPieceBytes, as the launcher's pieces do; a
  // file of larger members is counted whole.
  std::uint64_t bytes = 0;
  // One for every entry below the root, and one for the directory the
  // tree goes into.
  std::uint64_t inodes = 0;
};

// What the tree below the directory record `root` takes on a file system
// of blocks of `blockSize` bytes (at least 1). Directories and links are
// counted as inodes only: what a file system gives them differs (none on
// tmpfs, a block per directory on ext4), and the check must not refuse a
// tree that fits. A later name of a file (DirFile::HardLink) is not
// counted at all: it shares its first name's inode and blocks.
RoomNeeded RoomFor(const records::DirFile& root, std::uint64_t blockSize);

// Whether the tree below `root` fits in `room`: nothing when it does,
// else the error (kind kIO) "not enough room in <where>: the tree needs N
// bytes and M inodes, F bytes and G inodes are free" (without the inodes
// free where the file system counts none). Quotas are not seen here.
base::Status CheckRoom(const records::DirFile& root, const sys::FreeRoom& room,
                       std::string_view where);

}  // namespace extract
