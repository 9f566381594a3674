// One block of memory for the decoded content of every file of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "system/memory.h"

namespace sys {

// An Arena owns one block of fresh, anonymous memory, mapped once and
// unmapped when the arena is destroyed. It hands out nothing itself: the
// store cuts it into slots (see SlotOffsets below) and decodes each file
// into its own. A block of kLargePage bytes or more starts at a multiple
// of kLargePage (the rounding around it is given back to the system, so it
// takes no more address space than its pages) and is offered to the
// system's large pages (AdviseLargePages
// in memory.h), so that the decoded payload costs one fault and one clear
// per large page rather than per small page. Movable, not copyable; a
// default-constructed or moved-from arena holds nothing.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Maps `size` bytes of fresh memory, zero until written (no page is
  // touched here). A size of 0 maps nothing. Failure to map is
  // std::bad_alloc, as for any allocation.
  static Arena Map(std::size_t size);

  // As Map, but failure is the error "mmap: <system's text>", and a large
  // block for which the room to align it cannot be had is mapped without
  // it (and without large pages). Allocates nothing on the heap.
  static base::Result<Arena> TryMap(std::size_t size);

  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  void Unmap();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // What was mapped, for munmap: data_ may start inside it.
  void* mapped_ = nullptr;
  std::size_t mappedSize_ = 0;
};

// Where each of `sizes` starts in one block that holds them all one after
// the other, each at a multiple of 64 bytes (no cache line is shared by two
// slots, so threads filling neighbours do not contend). The last element
// is the size of the whole block. A size that would pass what size_t can
// hold is std::bad_alloc.
// Example: sizes {10, 64, 0} give {0, 64, 128, 128}.
std::vector<std::size_t> SlotOffsets(std::span<const std::size_t> sizes);

}  // namespace sys
