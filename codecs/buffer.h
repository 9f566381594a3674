// An owned, fixed-size byte buffer that is not zero-filled on allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "system/memory.h"

namespace codecs {

// Buffer owns `size()` bytes. Unlike std::vector it leaves fresh memory
// uninitialised, so a buffer that a decoder fills completely is touched
// once. Moving transfers ownership; copying is not allowed.
//
// A large buffer (kLargeBuffer bytes or more) is placed at a multiple of
// kLargePage and its block is rounded up to a multiple of it, so that the
// whole block can be mapped in large pages (see AdviseFill in memory.h):
// a large page never straddles two buffers or a buffer and other data.
// The bytes past size() in the block belong to no content.
class Buffer {
  // Frees a block the way Uninitialized allocated it.
  struct Free {
    bool aligned;
    void operator()(std::uint8_t* p) const;
  };
  using Ptr = std::unique_ptr<std::uint8_t[], Free>;

 public:
  // From this size on a buffer is large. Below it, rounding up to a large
  // page would waste more than it saves.
  static constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

  Buffer() = default;
  // A moved-from buffer is empty.
  Buffer(Buffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        block_(std::exchange(other.block_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    block_ = std::exchange(other.block_, 0);
    return *this;
  }
  // Allocates `size` bytes whose content is unspecified until written.
  // Allocation failure is std::bad_alloc, as for any allocation.
  static Buffer Uninitialized(std::size_t size) {
    Buffer b;
    if (size >= kLargeBuffer &&
        size <= std::numeric_limits<std::size_t>::max() - sys::kLargePage) {
      const std::size_t block = (size + sys::kLargePage - 1) & ~(sys::kLargePage - 1);
      b.data_ = Ptr(static_cast<std::uint8_t*>(::operator new(
                        block, std::align_val_t{sys::kLargePage})),
                    Free{true});
      b.block_ = block;
    } else if (size > 0) {
      b.data_ = Ptr(new std::uint8_t[size], Free{false});
      b.block_ = size;
    }
    b.size_ = size;
    return b;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }

  // The whole allocated block: span() followed by the rounding room of a
  // large buffer (none for a small one). For memory hints only; the room
  // holds nothing and is never part of the content.
  std::span<std::uint8_t> block() { return {data_.get(), block_}; }

  // Keeps the first `size` bytes (size <= size()); the memory is not
  // returned to the allocator.
  void Shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  Ptr data_{nullptr, Free{false}};
  std::size_t size_ = 0;
  std::size_t block_ = 0;
};

inline void Buffer::Free::operator()(std::uint8_t* p) const {
  if (aligned) {
    ::operator delete(p, std::align_val_t{sys::kLargePage});
  } else {
    delete[] p;
  }
}

}  // namespace codecs
