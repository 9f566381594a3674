#include "codecs/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace codecs {
namespace {

// Every size gets a block that holds it; a large one starts on a large-page
// boundary and ends on one, so no large page it is mapped in is shared.
TEST(Buffer, BlockHoldsTheSizeAndLargeBlocksCoverWholeLargePages) {
  constexpr std::size_t kLarge = Buffer::kLargeBuffer;
  constexpr std::size_t kAlign = sys::kLargePage;
  for (std::size_t n : {std::size_t{1}, kLarge - 1, kLarge, kAlign - 1, kAlign,
                        kAlign + 1, 3 * kAlign + 12345}) {
    Buffer b = Buffer::Uninitialized(n);
    ASSERT_EQ(b.size(), n);
    ASSERT_EQ(b.block().data(), b.data()) << n;
    ASSERT_GE(b.block().size(), n) << n;
    const auto at = reinterpret_cast<std::uintptr_t>(b.data());
    if (n >= kLarge) {
      EXPECT_EQ(at % kAlign, 0u) << n;
      EXPECT_EQ(b.block().size() % kAlign, 0u) << n;
      EXPECT_LT(b.block().size() - n, kAlign) << n;
    } else {
      EXPECT_EQ(b.block().size(), n);
    }
    // The whole block is usable; moving keeps the bytes and the block.
    std::memset(b.block().data(), 0xa5, b.block().size());
    Buffer moved = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.size(), n);
    EXPECT_EQ(moved.data()[n - 1], 0xa5);
    moved.Shrink(n / 2);
    EXPECT_EQ(moved.size(), n / 2);
  }
  EXPECT_TRUE(Buffer::Uninitialized(0).empty());
  EXPECT_TRUE(Buffer::Uninitialized(0).block().empty());
}

}  // namespace
}  // namespace codecs
