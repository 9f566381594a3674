// Whether bytes are all zero bytes: a file's piece of nothing but zeros is
// left a hole rather than written, and the generator marks such blocks in
// its records.
#pragma once

#include <cstdint>
#include <span>

namespace base {

// True when every byte of `bytes` is 0 (and so for no bytes at all).
// Stops at the first byte that is not; reads nothing past the span.
bool AllZeros(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace base
