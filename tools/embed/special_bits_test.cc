/*
 * Builds small trees in memory and compares the whole list of warnings with the expected one,
 * which checks the order of entries as well as the wording, the joining of bit names and the
 * escaping of paths.
 */
#include "tools/embed/special_bits.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace embed {
namespace {

// An entry counts as a directory only when it has children. Rel must be the full path from the
// root, such as "d/x", because warnings are built from it and not from the parent's.
Node Entry(std::string rel, std::uint32_t bits, std::vector<Node> children = {}) {
  Node n;
  n.Rel = std::move(rel);
  n.SpecialBits = bits;
  n.IsDir = !children.empty();
  n.Children = std::move(children);
  return n;
}

TEST(SpecialBitsWarningsTest, OneLinePerEntryNamingItsBits) {
  const std::string tail = " dropped (the launcher writes permission bits only)";
  struct Case {
    const char* label;
    Node tree;
    std::vector<std::string> want;
  } cases[] = {
      {"none", Entry(".", 0, {Entry("a", 0), Entry("b", 0)}), {}},
      {"each bit alone, root included",
       Entry(".", S_ISVTX, {Entry("run", S_ISUID), Entry("shared", S_ISGID)}),
       {"warning: /src: the sticky bit is" + tail,
        "warning: /src/run: the setuid bit is" + tail,
        "warning: /src/shared: the setgid bit is" + tail}},
      {"two and three bits, below the root, path escaped",
       Entry(".", 0, {Entry("d", 0, {Entry("d/x\ny", S_ISUID | S_ISVTX)}),
                      Entry("all", S_ISUID | S_ISGID | S_ISVTX)}),
       {"warning: /src/d/x\\ny: the setuid and sticky bits are" + tail,
        "warning: /src/all: the setuid, setgid and sticky bits are" + tail}},
  };
  // The newline in the name must come out as a backslash and an "n", keeping each warning on one
  // line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SpecialBitsWarnings(c.tree, "/src"), c.want);
  }
}

}  // namespace
}  // namespace embed
