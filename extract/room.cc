#include "extract/room.h"

#include <limits>
#include <string>

namespace extract {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t AddCapped(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

void Count(const records::DirFile& dir, std::uint64_t blockSize, RoomNeeded& need) {
  for (const records::DirFile& e : dir.Files) {
    // A later name of a file (a hard link) takes neither an inode nor
    // blocks of its own.
    if (!e.IsDir && (e.Mode & records::ModeSymlink) == 0 && !e.HardLink.empty()) continue;
    need.inodes = AddCapped(need.inodes, 1);
    if ((e.Mode & records::ModeSymlink) != 0) continue;
    if (e.IsDir) {
      Count(e, blockSize, need);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(e.Size > 0 ? e.Size : 0);
    const std::uint64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    need.bytes = AddCapped(need.bytes, blocks > kMax / blockSize ? kMax : blocks * blockSize);
  }
}

}  // namespace

RoomNeeded RoomFor(const records::DirFile& root, std::uint64_t blockSize) {
  RoomNeeded need;
  need.inodes = 1;
  Count(root, blockSize == 0 ? 1 : blockSize, need);
  return need;
}

base::Status CheckRoom(const records::DirFile& root, const sys::FreeRoom& room,
                       std::string_view where) {
  const std::uint64_t block = room.blockSize == 0 ? 1 : room.blockSize;
  const RoomNeeded need = RoomFor(root, block);
  const std::uint64_t freeBytes =
      room.freeBlocks > kMax / block ? kMax : room.freeBlocks * block;
  const bool bytesFit = need.bytes <= freeBytes;
  const bool inodesFit = !room.countsInodes || need.inodes <= room.freeInodes;
  if (bytesFit && inodesFit) return std::nullopt;
  std::string text = "not enough room in " + std::string(where) + ": the tree needs " +
                     std::to_string(need.bytes) + " bytes and " + std::to_string(need.inodes) +
                     " inodes, " + std::to_string(freeBytes) + " bytes";
  text += room.countsInodes ? " and " + std::to_string(room.freeInodes) + " inodes are free"
                            : " are free";
  return base::Error(std::move(text), base::ErrorKind::kIO);
}

}  // namespace extract
