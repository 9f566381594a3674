#include "codecs/content_scratch.h"

#include <algorithm>
#include <new>

#include "system/memory.h"

namespace codecs {

ContentScratch::ContentScratch() noexcept = default;
ContentScratch::~ContentScratch() = default;

ContentScratch::Parts& ContentScratch::parts() {
  // `new Parts` without parentheses leaves the 64 KiB chunk and the
  // inflater's windows uncleared (what make_unique_for_overwrite does, which
  // libc++ before 16 lacks).
  if (!parts_) parts_.reset(new Parts);
  return *parts_;
}

libdeflate_decompressor* ContentScratch::Parts::Inflater() {
  if (!inflater) {
    inflater.reset(libdeflate_alloc_decompressor());
    if (!inflater) throw std::bad_alloc();
  }
  return inflater.get();
}

namespace content_internal {

void Pages::Reserve(std::size_t size) {
  const std::size_t held = pages_.size();
  if (size <= held) return;
  constexpr std::size_t kLarge = sys::kLargePage;
  const std::size_t want = (std::max(size, 2 * held) + kLarge - 1) / kLarge * kLarge;
  pages_ = sys::Arena();
  pages_ = sys::Arena::Map(want);
  sys::AdviseFill(pages_.span().first((size + kLarge - 1) / kLarge * kLarge));
}

}  // namespace content_internal
}  // namespace codecs
