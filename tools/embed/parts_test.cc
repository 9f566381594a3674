/*
 * Checks the part count at the edges of its rounding and its cap, and part names with and without
 * a ".cc" ending, from tables of inputs and expected results.
 */
#include "tools/embed/parts.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace embed {
namespace {

// None up to a part's bytes, then one part per kAutoPartBytes begun, up to
// kMaxParts whatever the size.
TEST(AutoPartsTest, NoneUpToOnePartThenOnePerPartBegun) {
  // Sizes scale with the build's settings, but the expected 2 and 3 hold only while kMaxParts is
  // at least 3.
  constexpr std::uint64_t p = kAutoPartBytes;
  constexpr std::uint64_t most = p * kMaxParts;
  struct Case {
    std::uint64_t bytes;
    int want;
  } cases[] = {
      {0, 0},
      {p, 0},
      {p + 1, 2},
      {2 * p, 2},
      {2 * p + 1, 3},
      {most, kMaxParts},
      {most + 1, kMaxParts},
      {std::numeric_limits<std::uint64_t>::max(), kMaxParts},
  };
  for (const Case& c : cases) EXPECT_EQ(AutoParts(c.bytes), c.want) << c.bytes;
}

// Only a final ".cc" is replaced: "a.cc.d/x.cpp" keeps its inner ".cc" and its ".cpp".
TEST(PartPathTest, NamesPartsBesideTheMainFile) {
  struct Case {
    std::string_view output;
    int k;
    std::string want;
  } cases[] = {
      {"out/x.cc", 1, "out/x.1.cc"},
      {"x.cc", 12, "x.12.cc"},
      {"out/payload", 2, "out/payload.2.cc"},
      {".cc", 1, ".cc.1.cc"},
      {"a.cc.d/x.cpp", 3, "a.cc.d/x.cpp.3.cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(PartPath(c.output, c.k), c.want) << c.output;
}

}  // namespace
}  // namespace embed
