#include "tools/embed/spill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace embed {
namespace {

// Members stay in memory while they fit the budget, go to the spill file
// past it, come back byte for byte, and a release makes room again.
TEST(MemberSpillTest, HoldsUpToTheBudgetAndSetsTheRestAside) {
  MemberSpill spill(10);
  const std::vector<std::string> members = {"abcd", "efgh", "ijk", std::string(5000, 'x'),
                                            "", "lm"};
  // Where each lands: 4 + 4 held, "ijk" would pass 10, the long one too;
  // the empty one fits; "lm" makes exactly 10.
  const std::vector<bool> held = {true, true, false, false, true, true};
  std::vector<std::optional<SpillLocation>> at;
  for (const std::string& m : members) {
    base::Result<std::optional<SpillLocation>> kept = spill.Keep(m);
    ASSERT_TRUE(kept.ok()) << kept.err->Text();
    at.push_back(kept.value);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(!at[i].has_value(), held[i]) << i;
    if (!at[i]) continue;
    base::Result<std::string> back = spill.Load(*at[i]);
    ASSERT_TRUE(back.ok()) << back.err->Text();
    EXPECT_EQ(back.value, members[i]) << i;
  }
  EXPECT_EQ(spill.Held(), 10u);

  spill.Release(8);
  base::Result<std::optional<SpillLocation>> again = spill.Keep("12345678");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value.has_value());
  EXPECT_EQ(spill.Held(), 10u);
}

TEST(MemberSpillTest, SaysWhyItCannotSetAMemberAside) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent-kestrelbox-dir", 1);
  MemberSpill spill(0);
  base::Result<std::optional<SpillLocation>> kept = spill.Keep("abc");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.err->Text().rfind("create temporary file /nonexistent-kestrelbox-dir/"
                                   "kestrelbox-embed-spill.",
                                   0),
            0u)
      << kept.err->Text();
  EXPECT_NE(kept.err->Text().find(": No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace embed
