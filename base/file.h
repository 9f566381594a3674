// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The piece a reader reads at a time when it does not know the size of
// what it reads: ReadWholeFd's first buffer (which doubles as it fills),
// and the store's chunk for a handle read to its end.
inline constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// The bytes of the file at `path`, read to its end. More than `limit` bytes
// is an error (EFBIG), reported before reading much past the limit.
// Errors come from SysError: "open <path>: <reason>" when the file cannot
// be opened, "read <path>: <reason>" when reading fails (a directory gives
// "read <path>: Is a directory").
Result<std::string> ReadWholeFile(const std::string& path,
                                  std::size_t limit = kNoLimit);

// The same for a descriptor the caller has opened (and still owns): reads
// from its current offset to the end. `path` only names the file in errors.
// The file's size, when fstat knows one, sizes the buffer; pipes and files
// that report no size are read all the same.
Result<std::string> ReadWholeFd(int fd, std::string_view path,
                                std::size_t limit = kNoLimit);

}  // namespace base
