// Reading the embedded text through the executable's file rather than
// through its mapping.
//
// The generated payload lies in the executable's read-only data. Read
// through the mapping, every 4 KiB page of it costs a page fault on first
// touch, which on a virtual machine is far dearer than copying the page:
// pread from the executable into one window that is reused (its pages
// already mapped) gets the same characters for a copy from the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "system/chunk_source.h"
#include "system/unique_fd.h"

namespace sys {

// A ChunkSource that copies a chunk lying wholly inside a read-only
// segment of the running executable, kWindow characters at a time, into a
// window of its own (reused from piece to piece) with pread from the
// executable's file, and hands out any other chunk as it stands: one
// elsewhere in memory (on the heap, in a writable segment, in a library),
// or any chunk when the executable's file cannot be read or a read comes
// back short. Either way the characters are the chunk's. Where the system
// offers no such reading (anything but Linux and macOS) every chunk is
// handed out as it stands. One reader per thread; it owns its window.
class ExeTextReader final : public ChunkSource {
 public:
  static constexpr std::size_t kWindow = std::size_t{256} << 10;

  ExeTextReader() = default;
  std::string_view Load(std::string_view chunk) override;

  // Copies `text` to `out` (room for text.size() characters): with pread
  // from the executable's file when it lies wholly inside one of its
  // read-only segments and the file can be read, else from memory. Either
  // way `out` then holds exactly the characters of `text`. Safe to call
  // from several threads at once.
  static void Copy(std::string_view text, char* out);

  // Whether this process reads chunks of the executable through its file
  // (the file opened and its segments found; decided once per process).
  static bool Available();

 private:
  std::unique_ptr<char[]> window_;
};

namespace exe_text_internal {

// A read-only segment of the running executable: its bytes in memory,
// [start, end), are the file's from `offset` on.
struct Segment {
  std::uintptr_t start = 0, end = 0;
  std::int64_t offset = 0;
};

// The running executable's file, open for reading (none when it cannot be
// read), and its read-only segments.
struct Executable {
  sys::UniqueFd fd;
  std::vector<Segment> segments;
};

// Reads exactly `n` bytes of `fd` at `offset` into `out`; false on any
// failure or a short read.
bool ReadFully(int fd, char* out, std::size_t n, std::int64_t offset);

// Finds them, once per process: the one part that differs per system
// (exe_text_linux.cc, exe_text_darwin.cc, exe_text_portable.cc).
Executable FindExecutable();

}  // namespace exe_text_internal
}  // namespace sys
