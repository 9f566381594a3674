/*
 * Caps threads by processors and work, then sizes one block holding their rooms a stride apart.
 */
#include "extract/threads.h"

#include <algorithm>

#include "extract/piece.h"
#include "system/memory.h"

namespace extract {
namespace {

constexpr std::size_t kSmallPage = 4096;

// Integer division drops the excess: 4097 by 4096 gives 8192, and 4096 stays 4096.
std::size_t RoundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

std::size_t ExtractThreads(unsigned cpus, std::size_t pieces, std::size_t files) {
  std::size_t n = std::min<std::size_t>(cpus, kMaxExtractThreads);
  // Halving the pieces, unlike doubling the files, cannot overflow.
  if (pieces / 2 < files || files >= kManyFiles) n = std::min(n, kMaxSmallFileThreads);
  n = std::min(n, pieces);
  n = std::min(n, files + 1);
  // Zero processors or pieces still leave the calling thread.
  return std::max<std::size_t>(n, 1);
}

std::size_t ExtractRoomStride(std::size_t piece) {
  return RoundUp(extract::PieceRoomBytes(piece), kSmallPage);
}

std::size_t ExtractBufferBytes(std::size_t threads, std::size_t piece) {
  return RoundUp(threads * ExtractRoomStride(piece), sys::kLargePage);
}

}  // namespace extract
