#include "tools/embed/names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace embed {
namespace {

struct PairCase {
  const char* label;
  std::string a, b;
  bool same;  // one entry on macOS
};

// Names are spelled as UTF-8 bytes: \xc3\xa9 is the precomposed "é", and e\xcc\x81 is "e" followed
// by the combining accent. The cases marked false catch folding that goes too far, such as
// dropping accents or blanks.
TEST(FoldNameTest, NamesThatMacOSTakesForOne) {
  const PairCase cases[] = {
      {"case", "Info.plist", "info.plist", true},
      {"all capitals", "README", "readme", true},
      {"precomposed against decomposed", "caf\xc3\xa9", "cafe\xcc\x81", true},
      {"capital precomposed against small decomposed", "\xc3\x89t\xc3\xa9", "e\xcc\x81T\xc3\xa9",
       true},
      {"angstrom sign, ring above and precomposed", "\xe2\x84\xab", "A\xcc\x8a", true},
      {"Kelvin sign", "\xe2\x84\xaa", "k", true},
      {"combining marks in either order", "a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", true},
      {"final and medial sigma", "\xcf\x82", "\xcf\x83", true},
      {"ypogegrammeni, precomposed and combining", "\xe1\xbe\xb3", "\xce\xb1\xcd\x85", true},
      {"different letters", "a", "b", false},
      {"accent against none", "cafe\xcc\x81", "cafe", false},
      {"ring against none", "\xc3\x85", "A", false},
      {"Arabic-Indic digit", "1", "\xd9\xa1", false},
      {"blank", "a b", "ab", false},
      {"dotless i", "\xc4\xb1", "i", false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = FoldName(c.a);
    auto b = FoldName(c.b);
    ASSERT_FALSE(a.err) << a.err->Text();
    ASSERT_FALSE(b.err) << b.err->Text();
    EXPECT_EQ(a.value == b.value, c.same) << a.value << " / " << b.value;
    // A key is its own key.
    auto again = FoldName(a.value);
    // Folding the key again must succeed, which also shows that a key is valid UTF-8.
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.value, a.value);
  }
}

// Each name breaks the encoding in its own way. For example, \xc0\xaf spells a slash in two bytes
// where one is enough, and \xed\xa0\x80 encodes the surrogate U+D800.
TEST(FoldNameTest, RefusesWhatIsNotUTF8) {
  const std::pair<const char*, std::string> cases[] = {
      {"Latin-1", "caf\xe9"},
      {"lone byte 0xff", "\xff"},
      {"stray continuation byte", "a\x80"},
      {"truncated sequence", "\xc3"},
      {"truncated before another character", "\xe2\x82z"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
  };
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    auto r = FoldName(name);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Text(), "not valid UTF-8");
    // The valid start of a bad name must not come back as a key: "caf\xe9" gives "", not "caf".
    EXPECT_EQ(r.value, "");
  }
}

// A directory node holding `children`; Rel filled in from the names.
Node Dir(std::string name, std::vector<Node> children) {
  // Rel is still empty in the node returned. SetRel has to run on the finished tree before
  // CheckNames, whose messages are built from Rel.
  Node n;
  n.Name = std::move(name);
  n.IsDir = true;
  n.Children = std::move(children);
  return n;
}

Node File(std::string name) {
  Node n;
  n.Name = std::move(name);
  return n;
}

void SetRel(Node& n, const std::string& rel) {
  n.Rel = rel;
  // Children of the root get their bare name, "Lib" and not "./Lib"; deeper nodes are prefixed
  // with their parent's path, as in "App.app/Contents".
  for (Node& c : n.Children) SetRel(c, rel == "." ? c.Name : rel + "/" + c.Name);
}

TEST(CheckNamesTest, RefusesEveryClashAndInvalidName) {
  struct Case {
    const char* label;
    Node tree;
    std::vector<std::string> want;  // none for no error
  };
  const std::string clash = ": the same name on macOS, which ignores case and Unicode normalization";
  Case cases[] = {
      {"same names in different directories",
       Dir("res", {Dir("a", {File("Info.plist")}), Dir("b", {File("info.plist")})}), {}},
      {"root's own name is not checked", Dir("\xff", {File("x")}), {}},
      {"case clash",
       Dir("res", {Dir("App.app", {Dir("Contents", {File("Info.plist"), File("info.plist")})})}),
       {"name clash: /src/App.app/Contents/Info.plist and /src/App.app/Contents/info.plist" +
        clash}},
      {"directory against file", Dir("res", {Dir("Lib", {}), File("lib")}),
       {"name clash: /src/Lib and /src/lib" + clash}},
      {"normalization clash", Dir("res", {File("cafe\xcc\x81"), File("caf\xc3\xa9")}),
       {"name clash: /src/cafe\xcc\x81 and /src/caf\xc3\xa9" + clash}},
      {"siblings before what is below them",
       Dir("res", {Dir("a", {File("X"), File("x")}), File("B"), File("b")}),
       {"name clash: /src/B and /src/b" + clash, "name clash: /src/a/X and /src/a/x" + clash}},
      {"three of one name, each against the first; then another pair",
       Dir("res", {File("K"), File("k"), File("\xc3\x80"), File("\xc3\xa0"),
                   File("\xe2\x84\xaa")}),  // K, k, À, à, the Kelvin sign
       {"name clash: /src/K and /src/k" + clash,
        "name clash: /src/\xc3\x80 and /src/\xc3\xa0" + clash,
        "name clash: /src/K and /src/\xe2\x84\xaa" + clash}},
      {"invalid names, escaped, and a clash between them",
       Dir("res", {Dir("sub", {File("K"), File("caf\xe9\n"), File("k"), File("\xff")})}),
       {"invalid name: /src/sub/caf\\xe9\\n: not valid UTF-8 (macOS file names are UTF-8)",
        "name clash: /src/sub/K and /src/sub/k" + clash,
        "invalid name: /src/sub/\\xff: not valid UTF-8 (macOS file names are UTF-8)"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetRel(c.tree, ".");
    std::vector<std::string> got;
    for (const base::Error& e : CheckNames(c.tree, "/src")) got.push_back(e.Text());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace embed
