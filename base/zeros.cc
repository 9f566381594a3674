#include "base/zeros.h"

#include <cstring>

namespace base {

bool AllZeros(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return true;
  if (bytes[0] != 0) return false;
  // The bytes against themselves one further on: equal exactly when each
  // is the one before, all of them then the first, 0. The C library's
  // memcmp compares a vector at a time and stops at the first difference.
  return std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace base
