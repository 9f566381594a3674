// An owned, fixed-size byte buffer that is not zero-filled on allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace filestore {

// Buffer owns `size()` bytes. Unlike std::vector it leaves fresh memory
// uninitialised, so a buffer that a decoder fills completely is touched
// once. Moving transfers ownership; copying is not allowed.
class Buffer {
 public:
  Buffer() = default;
  // Allocates `size` bytes whose content is unspecified until written.
  static Buffer Uninitialized(std::size_t size) {
    Buffer b;
    if (size > 0) b.data_.reset(new std::uint8_t[size]);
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

  // Keeps the first `size` bytes (size <= size()); the memory is not
  // returned to the allocator.
  void Shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace filestore
