// Random bytes and digits (platform.h) on POSIX systems: arc4random_buf
// on macOS, getentropy elsewhere.

#include <unistd.h>
#if defined(__APPLE__)
#include <stdlib.h>  // arc4random_buf
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "system/platform.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

Status SecureRandom(std::span<std::uint8_t> out) {
#if defined(__APPLE__)
  ::arc4random_buf(out.data(), out.size());
#else
  // getentropy hands out at most 256 bytes per call.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      return Error(std::string("getentropy: ") + base::ErrnoText(errno));
    }
    out = out.subspan(n);
  }
#endif
  return std::nullopt;
}

Result<std::string> RandomDigits(const RandomSource& random) {
  std::array<std::uint8_t, 8> bytes;
  if (Status err = random(bytes)) return {{}, err};
  // 2^64 is so much larger than 10^9 that the remainder's bias is
  // negligible.
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09llu",
                static_cast<unsigned long long>(v % 1000000000u));
  return {digits, std::nullopt};
}

}  // namespace sys
