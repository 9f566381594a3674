#include "extract/room.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

namespace extract {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - b keeps the test itself from overflowing.
std::uint64_t AddCapped(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// `blocks` blocks of `blockSize` bytes, in bytes.
std::uint64_t InBytes(std::uint64_t blocks, std::uint64_t blockSize) {
  return blocks > kMax / blockSize ? kMax : blocks * blockSize;
}

// Whether the member index of the file `f` of `size` bytes says which of
// its pieces are left holes: it marks one, begins at the file's start,
// goes forward, and each member is at most one piece.
bool MarksHoles(const records::DirFile& f, std::uint64_t size) {
  const std::span<const records::Member> m = f.Members;
  if (m.size() < 2 || m[0].FileAt != 0) return false;
  bool marked = false;
  for (std::size_t k = 0; k < m.size(); ++k) {
    const std::uint64_t end = k + 1 < m.size() ? m[k + 1].FileAt : size;
    if (end <= m[k].FileAt || end - m[k].FileAt > records::kPieceBytes) return false;
    marked = marked || m[k].Zeros;
  }
  return marked;
}

// The bytes the file `f` takes in whole blocks of `blockSize`.
std::uint64_t FileBytes(const records::DirFile& f, std::uint64_t blockSize) {
  const auto size = static_cast<std::uint64_t>(f.Size > 0 ? f.Size : 0);
  if (!MarksHoles(f, size)) {
    return InBytes(size / blockSize + (size % blockSize != 0 ? 1 : 0), blockSize);
  }
  // The blocks the members that are written reach into, each once: two
  // members may share a block.
  std::uint64_t blocks = 0;
  std::uint64_t next = 0;  // the first block not yet counted
  for (std::size_t k = 0; k < f.Members.size(); ++k) {
    if (f.Members[k].Zeros) continue;
    const std::uint64_t begin = f.Members[k].FileAt;
    const std::uint64_t end = k + 1 < f.Members.size() ? f.Members[k + 1].FileAt : size;
    const std::uint64_t first = std::max(begin / blockSize, next);
    const std::uint64_t last = end / blockSize + (end % blockSize != 0 ? 1 : 0);
    if (last > first) {
      blocks += last - first;
      next = last;
    }
  }
  return InBytes(blocks, blockSize);
}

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
    need.bytes = AddCapped(need.bytes, FileBytes(e, blockSize));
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
