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
#include <memory>
#include <string_view>

#include "filestore/base64.h"

namespace filestore {

// A ChunkSource that copies a chunk lying wholly inside a read-only
// segment of the running executable, kWindow characters at a time, into a
// window of its own (reused from piece to piece) with pread from the
// executable's file, and hands out any other chunk as it stands: one
// elsewhere in memory (on the heap, in a writable segment, in a library),
// or any chunk when the executable's file cannot be read or a read comes
// back short. Either way the characters are the chunk's. Where the system
// offers no such reading (anything but Linux) every chunk is handed out as
// it stands. One reader per thread; it owns its window.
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

}  // namespace filestore
