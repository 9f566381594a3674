/*
 * Table-driven checks of the lexical path functions. Each test runs its rows through one function
 * and compares the result with the text or list expected. The inputs are plain text, so no row
 * depends on what exists on disk. A mismatch does not stop the loop, so every failure message
 * carries its own input.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The longest ".." row, "abc/def/../../../ghi/jkl/../../../mno", goes through each branch: two
  // ".." empty the output, the third is kept as "..", "ghi" and "jkl" are added and cancelled
  // again, and the last ".." cannot remove the kept one, so it becomes "../.." before "mno" is
  // added.
  const Case cases[] = {
      // Already clean.
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/abc/def", "/abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"./", "."},
      {"/.", "/"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../abc", "/abc"},
      {"../abc/..", ".."},
      {"abc/../../x", "../x"},
      // Mixed.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only look like dot elements.
      {"/...", "/..."},
      {"a/.b/..c/c..", "a/.b/..c/c.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << "Clean twice \"" << c.in << "\"";
  }
}

// Leading empty parts must be skipped before joining: otherwise {"", "b"} would become "/b",
// turning a relative path into a rooted one. Empty parts further on only double a slash, which
// Clean then removes.
TEST(PathTest, Join) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  };
  // A ".." may cancel elements of an earlier part, because cleaning runs on the joined text:
  // "/srv/app" and "../etc" form "/srv/app/../etc", which gives "/srv/etc".
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"", "", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"", "", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", "/a"}, "/a"},
      {{"a", "", "b"}, "a/b"},
      {{"/tmp/x", "/App.app", "Info.plist"}, "/tmp/x/App.app/Info.plist"},
      {{"/tmp/x", "", "App.app"}, "/tmp/x/App.app"},
      {{"/res", "App.app"}, "/res/App.app"},
      {{"/srv/app", "../etc"}, "/srv/etc"},
      {{"a", "../../b"}, "../b"},
      {{"/", "..", "x"}, "/x"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Quoting each part keeps empty ones visible in the message.
    for (std::string_view p : c.parts) shown += "\"" + std::string(p) + "\" ";
    // A vector selects the span overload, to which the initializer-list overload forwards.
    EXPECT_EQ(Join(c.parts), c.want) << "Join(" << shown << ")";
  }
}

TEST(PathTest, Base) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "" and "/" are both empty once trailing slashes are stripped, so Base has to test for an empty
  // path first to give "." for one and "/" for the other.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//", "a"},
      {"/a", "a"},
      {"a/b", "b"},
      {"/a/b/", "b"},
      {"/tmp/x//App.app", "App.app"},
      {"a//b", "b"},
      // Not cleaned: dot elements are elements like any other.
      {".", "."},
      {"..", ".."},
      {"a/..", ".."},
      {"/a/.", "."},
      {"x/.hidden", ".hidden"},
      {"dir/name with blanks ", "name with blanks "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.want) << "Base(\"" << c.in << "\")";
  }
}

TEST(PathTest, Components) {
  struct Case {
    // The results are views into this text; string literals live long enough for that.
    std::string_view in;
    std::vector<std::string_view> want;
  };
  // A path with n slashes gives n + 1 texts: the three in "a//b/" give four, the last one empty.
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"Versions/Current/Foo", {"Versions", "Current", "Foo"}},
      {"/a", {"", "a"}},
      {"a//b/", {"a", "", "b", ""}},
      {"../up/..", {"..", "up", ".."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Components(c.in), c.want) << "Components(\"" << c.in << "\")";
  }
}

}  // namespace
}  // namespace base
