// The permission bits of a file's mode, with the setuid, setgid and sticky
// bits where they are kept (st_mode & 07777), and the file-creation mask:
// one 32-bit word on every system, as wide as the records' mode word, so
// that a record's bits are handed over unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sys {

using ModeBits = std::uint32_t;

// `m` as four octal digits ("0755"), as messages show a mode.
inline std::string Octal(ModeBits m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

}  // namespace sys
