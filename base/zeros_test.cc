#include "base/zeros.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace base {
namespace {

// A single byte that is not zero is found wherever it lies: first, last,
// at each offset around the vector widths the C library compares at, and
// in spans that begin off any alignment; a span reads nothing past its end.
TEST(AllZerosTest, FindsTheOneByteThatIsNotZero) {
  EXPECT_TRUE(AllZeros({}));
  std::vector<std::uint8_t> bytes(4096 + 64, 0);
  for (std::size_t start : {0, 1, 3, 7, 15, 33}) {
    for (std::size_t size : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 4096}) {
      const std::span<const std::uint8_t> span(bytes.data() + start, size);
      EXPECT_TRUE(AllZeros(span)) << start << "+" << size;
      for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
        for (std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
          bytes[start + at] = value;
          EXPECT_FALSE(AllZeros(span)) << start << "+" << size << ", " << int{value} << " at " << at;
          bytes[start + at] = 0;
        }
      }
      // Just past the span's end: not its business.
      bytes[start + size] = 1;
      EXPECT_TRUE(AllZeros(span)) << start << "+" << size << ", a byte after it";
      bytes[start + size] = 0;
    }
  }
}

}  // namespace
}  // namespace base
