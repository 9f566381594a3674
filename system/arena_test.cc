#include "system/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace sys {
namespace {

TEST(Arena, SlotsFollowEachOtherOnCacheLines) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> offsets;
  };
  const Case cases[] = {
      {{}, {0}},
      {{0}, {0, 0}},
      {{10, 64, 0}, {0, 64, 128, 128}},
      {{1, 1, 1}, {0, 64, 128, 192}},
      {{65, 63, 128}, {0, 128, 192, 320}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotOffsets(c.sizes), c.offsets);
  }
  const std::vector<std::size_t> huge = {std::size_t{1} << 62,
                                         std::size_t{3} << 62};
  EXPECT_THROW(SlotOffsets(huge), std::bad_alloc);
}

// Every size maps a usable block; a large one starts on a large-page
// boundary, so that no large page of it is shared with other memory; a
// move hands the block over.
TEST(Arena, MapsFreshWritableMemory) {
  constexpr std::size_t kAlign = kLargePage;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097},
                        kAlign - 1, kAlign, 3 * kAlign + 12345}) {
    Arena a = Arena::Map(n);
    ASSERT_EQ(a.size(), n);
    if (n == 0) continue;
    const auto at = reinterpret_cast<std::uintptr_t>(a.span().data());
    if (n >= kAlign) {
      EXPECT_EQ(at % kAlign, 0u) << n;
    }
    EXPECT_EQ(a.span()[0], 0) << n;
    EXPECT_EQ(a.span()[n - 1], 0) << n;
    std::memset(a.span().data(), 0x5a, n);
    Arena moved = std::move(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(a.span().empty());
    ASSERT_EQ(moved.size(), n);
    EXPECT_EQ(moved.span()[n - 1], 0x5a);
    Arena assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.span()[0], 0x5a);
  }
}

}  // namespace
}  // namespace sys
