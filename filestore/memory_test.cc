#include "filestore/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace filestore {
namespace {

// Large enough to hold whole pages at any alignment, so that a release
// that ignored where the text lives would drop (and, outside a read-only
// mapping, zero) some of them.
constexpr std::size_t kTextSize = 64 * 1024;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 61);
  return s;
}

// A read-only literal: the pages inside it may be released and must read
// back the same.
#define KB_LINE "H4sIAAAAAAAA/0tMSgYAAAD//wMAQ5bJ2QIAAAA=abcdefghijklmnopqrstuvwxyz0123456789\n"
#define KB_LINES4 KB_LINE KB_LINE KB_LINE KB_LINE
#define KB_LINES16 KB_LINES4 KB_LINES4 KB_LINES4 KB_LINES4
#define KB_LINES64 KB_LINES16 KB_LINES16 KB_LINES16 KB_LINES16
#define KB_LINES256 KB_LINES64 KB_LINES64 KB_LINES64 KB_LINES64
#define KB_LINES1024 KB_LINES256 KB_LINES256 KB_LINES256 KB_LINES256
constexpr std::string_view kReadOnlyText = KB_LINES1024;

// A writable global: pages inside it must never be released.
char writable[kTextSize];

TEST(ReleaseText, KeepsTheBytesWhereverTheTextLives) {
  static_assert(kReadOnlyText.size() >= kTextSize);
  const std::string want = Pattern(kTextSize);

  std::string heap = want;
  std::memcpy(writable, want.data(), kTextSize);
  const std::string literalCopy(kReadOnlyText);

  ReleaseText(heap);
  ReleaseText({writable, kTextSize});
  ReleaseText(kReadOnlyText);

  EXPECT_EQ(heap, want);
  EXPECT_EQ(std::string_view(writable, kTextSize), want);
  EXPECT_EQ(kReadOnlyText, literalCopy);
  EXPECT_TRUE(kReadOnlyText.starts_with("H4sIAAAAAAAA/"));
  ReleaseText({});
}

TEST(AdviseFill, ChangesNothingAroundTheBufferAndLeavesItUsable) {
  // Sizes around page and large-page boundaries. The advised range sits
  // inside a larger block whose other bytes must keep their values; the
  // range itself must hold what is written after the advice.
  constexpr std::size_t kPad = 4096 + 123;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                        std::size_t{3} << 20, (std::size_t{5} << 20) + 17}) {
    const std::string before = Pattern(n + 2 * kPad);
    std::vector<std::uint8_t> block(before.begin(), before.end());
    AdviseFill({block.data() + kPad, n});
    EXPECT_EQ(0, std::memcmp(block.data(), before.data(), kPad)) << n;
    EXPECT_EQ(0, std::memcmp(block.data() + kPad + n, before.data() + kPad + n,
                             kPad))
        << n;
    std::memset(block.data() + kPad, 0x5a, n);
    EXPECT_EQ(std::string(block.begin() + kPad, block.begin() + kPad + n),
              std::string(n, '\x5a'))
        << n;
  }
}

}  // namespace
}  // namespace filestore
