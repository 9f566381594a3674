#include "system/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <new>
#include <utility>

#include "system/memory.h"

namespace sys {

Arena::Arena(Arena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)) {}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    // The block held so far has to go before its address is overwritten; on self-assignment this
    // would destroy the very block being kept.
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
  }
  return *this;
}

Arena::~Arena() { Unmap(); }

// Clearing the fields makes a repeated call harmless.
void Arena::Unmap() {
  if (mapped_ != nullptr) munmap(mapped_, mappedSize_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = nullptr;
  mappedSize_ = 0;
}

Arena Arena::Map(std::size_t size) {
  base::Result<Arena> a = TryMap(size);
  if (!a.ok()) throw std::bad_alloc();
  return std::move(a.value);
}

base::Result<Arena> Arena::TryMap(std::size_t size) {
  Arena a;
  if (size == 0) return {std::move(a), std::nullopt};
  // A large block gets one large page more, so that it can start on a
  // large-page boundary; the rounding before and after it is unmapped
  // once the block is placed.
  std::size_t extra = size >= kLargePage ? kLargePage : 0;
  if (size > std::numeric_limits<std::size_t>::max() - extra) {
    return {Arena(), base::Error(std::string("mmap: ") + base::ErrnoText(ENOMEM),
                                 base::ErrorKind::kIO)};
  }
  void* p = mmap(nullptr, size + extra, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED && extra != 0) {
    extra = 0;  // no room to align it: small pages will do
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0);
  }
  if (p == MAP_FAILED) {
    return {Arena(), base::Error(std::string("mmap: ") + base::ErrnoText(errno),
                                 base::ErrorKind::kIO)};
  }
  auto* raw = static_cast<std::uint8_t*>(p);
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  a.data_ = extra == 0 ? raw : raw + (kLargePage - at % kLargePage) % kLargePage;
  a.size_ = size;
  a.mapped_ = a.data_;
  a.mappedSize_ = size;
  if (extra != 0) {
    // The rounding before and after the block is given back, so that it
    // takes no more address space than it needs.
    // Cut at large pages, which are whole pages of every size.
    std::uint8_t* const end = raw + size + extra;
    std::uint8_t* const tail =
        std::min(end, a.data_ + (size + kLargePage - 1) / kLargePage * kLargePage);
    if (a.data_ > raw) munmap(raw, static_cast<std::size_t>(a.data_ - raw));
    if (end > tail) munmap(tail, static_cast<std::size_t>(end - tail));
    a.mappedSize_ = static_cast<std::size_t>(tail - a.data_);
    AdviseLargePages(a.span());
  }
  return {std::move(a), std::nullopt};
}

std::vector<std::size_t> SlotOffsets(std::span<const std::size_t> sizes) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> offsets;
  offsets.reserve(sizes.size() + 1);
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    offsets.push_back(at);
    if (size > kMax - at - kLine) throw std::bad_alloc();
    // Rounds up to the next line: from 0, size 10 gives 73 / 64 * 64 = 64. A size of 0 leaves the
    // offset alone, so an empty slot shares it with its successor.
    at = (at + size + kLine - 1) / kLine * kLine;
  }
  offsets.push_back(at);
  return offsets;
}

}  // namespace sys
