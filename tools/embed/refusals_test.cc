#include "tools/embed/refusals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace embed {
namespace {

// Up to the limit every refusal is a line of its own, in order; past it
// the first ones, then one line counting the rest.
TEST(RefusalLinesTest, NamesUpToTheLimitThenCountsTheRest) {
  struct Case {
    std::size_t refusals;
    std::size_t named;
    std::string last;  // the last line
  } cases[] = {
      {0, 0, ""},
      {1, 1, "fault 1"},
      {kMaxRefusalLines, kMaxRefusalLines, "fault 50"},
      {kMaxRefusalLines + 1, kMaxRefusalLines, "1 more refusal not shown (51 in all)"},
      {60, kMaxRefusalLines, "10 more refusals not shown (60 in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusals);
    Refusals refusals;
    for (std::size_t k = 1; k <= c.refusals; ++k) {
      refusals.emplace_back("fault " + std::to_string(k));
    }
    const std::vector<std::string> lines = RefusalLines(refusals);
    ASSERT_EQ(lines.size(), c.named + (c.refusals > c.named ? 1 : 0));
    for (std::size_t k = 0; k < c.named; ++k) EXPECT_EQ(lines[k], "fault " + std::to_string(k + 1));
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    }
  }
}

}  // namespace
}  // namespace embed
