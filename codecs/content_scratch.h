// What a ContentScratch (content.h) holds, and the pages the fast way
// decodes a large text's binary stream into.
#pragma once

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codecs/content.h"
#include "codecs/gzip_member.h"
#include "system/arena.h"

namespace codecs {
namespace content_internal {

// The fast way's binary stream: pages of their own, outside the heap (an
// Arena), so that growing it leaves no freed block behind among the
// results a store keeps on the heap.
class Pages {
 public:
  std::span<std::uint8_t> span() { return pages_.span(); }

  // Makes room for at least `size` bytes; what was held is lost. The pages
  // start at a large-page boundary, and their number at least doubles, so
  // that a run of ever larger texts maps fresh pages only a few times.
  // Only what `size` needs is made now; the rest when it is used. Running
  // out of memory throws std::bad_alloc.
  void Reserve(std::size_t size);

 private:
  sys::Arena pages_;
};

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace content_internal

// What a scratch holds: the fast way's whole binary stream and libdeflate's
// decompressor, the slow way's binary chunk.
struct ContentScratch::Parts {
  content_internal::Pages binary;
  // The binary stream of a small text (below kSmallStream), on the heap: its
  // pages are mapped only as far as the largest such stream reached.
  std::unique_ptr<std::uint8_t[]> small;
  std::size_t smallSize = 0;
  std::unique_ptr<libdeflate_decompressor, content_internal::FreeDecompressor> inflater;
  std::uint8_t chunk[content_internal::kChunk];

  // The decompressor, allocated when first asked for (std::bad_alloc when
  // it cannot be).
  libdeflate_decompressor* Inflater();
};

namespace content_internal {
using Scratch = ContentScratch::Parts;

// Below this size a binary stream is decoded into heap memory the scratch
// keeps (mapped only as far as the largest such stream reached); from it on
// into the scratch's pages.
inline constexpr std::size_t kSmallStream = std::size_t{1} << 20;
}  // namespace content_internal

}  // namespace codecs
