#include "tools/embed/manifest.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace embed {
namespace {

using testutil::TempDir;
using testutil::writeFile;

TEST(ParseManifestTest, FieldsCommentsBlanksAndPathsWithBlanks) {
  auto r = ParseManifest(
      "# comment\n"
      "\n"
      "   \t\n"
      "  # indented comment\n"
      "0777 1542269427 192 .\n"
      "755\t-\t-\tApp.app/Contents/MacOS/Larkspur - Client\r\n"
      "-  -  96  App.app\n"
      "0 0 0 trailing blank ",
      "res.manifest");
  ASSERT_FALSE(r.err) << r.err->Text();
  const auto& e = r.value.Entries;
  // Six of the lines below the first comment are looked at, but the blank and comment lines among
  // them yield no entry, which leaves four.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].Path, ".");
  EXPECT_EQ(e[0].Mode, 0777u);
  EXPECT_EQ(e[0].ModTime, 1542269427);
  EXPECT_EQ(e[0].Size, 192);
  // Skipped lines still count: a comment, two blank lines and an indented comment come before this
  // entry.
  EXPECT_EQ(e[0].Line, 5);
  // Tabs separate the fields here, the blanks around the hyphen belong to the path, and the
  // carriage return does not.
  EXPECT_EQ(e[1].Path, "App.app/Contents/MacOS/Larkspur - Client");
  EXPECT_EQ(e[1].Mode, 0755u);
  EXPECT_FALSE(e[1].ModTime);
  EXPECT_FALSE(e[1].Size);
  EXPECT_EQ(e[2].Path, "App.app");
  EXPECT_FALSE(e[2].Mode);
  EXPECT_EQ(e[2].Size, 96);
  // The last line has no newline, and its trailing blank stays in the path.
  EXPECT_EQ(e[3].Path, "trailing blank ");
  // A mode of 0 is a value given, unlike the "-" of the entry before, whose Mode is empty.
  EXPECT_EQ(e[3].Mode, 0u);
}

TEST(ParseManifestTest, BadLinesNameFileAndLine) {
  struct Case {
    std::string line;
    std::string want;  // after "manifest: m:2: "
  } cases[] = {
      {"0778 - - a", "invalid mode \"0778\""},
      {"1000 - - a", "invalid mode \"1000\""},
      {"01777 - - a", "invalid mode \"01777\""},  // no set-id or sticky bits
      {"rwx - - a", "invalid mode \"rwx\""},
      {"-0 - - a", "invalid mode \"-0\""},
      {"- 12x - a", "invalid modification time \"12x\""},
      {"- -1 - a", "invalid modification time \"-1\""},
      {"- - big a", "invalid size \"big\""},
      {"0644 - -", "expected MODE MTIME SIZE PATH"},
      {"0644", "expected MODE MTIME SIZE PATH"},
      {"- - - a", "duplicate path \"a\" (first on line 1)"},
  };
  for (const Case& c : cases) {
    auto r = ParseManifest("- - - a\n" + c.line + "\n", "m");
    ASSERT_TRUE(r.err) << c.line;
    // rfind with position 0 matches only at the start, so the rest of the message is left open.
    EXPECT_EQ(r.err->Text().rfind("manifest: m:2: " + c.want, 0), 0u) << r.err->Text();
  }
}

// A manifest that cannot be read is an error, never an empty manifest.
TEST(ReadManifestTest, ReadsTheFileAndNamesItInErrors) {
  TempDir t;
  writeFile(t / "m", "0777 - - .\n");
  std::filesystem::create_directory(t / "dir");
  auto m = ReadManifest(t / "m");
  ASSERT_FALSE(m.err) << m.err->Text();
  EXPECT_EQ(m.value.File, t / "m");
  ASSERT_EQ(m.value.Entries.size(), 1u);
  EXPECT_EQ(m.value.Entries[0].Mode, 0777u);

  // A missing file fails when opened. A directory opens for reading and fails only at the first
  // read, hence the two different verbs.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"missing", "open " + t / "missing" + ": No such file or directory"},
      {"dir", "read " + t / "dir" + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadManifest(t / c.name);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->Text(), c.want);
  }
}

Node Entry(std::string rel, std::int64_t size, std::uint32_t mode) {
  Node n;
  // Name and Rel are equal for the nodes directly below the root, the only level that Tree builds.
  n.Name = rel;
  n.Rel = rel;
  n.Size = size;
  n.Mode = mode;
  n.IsDir = (mode & ModeDir) != 0;
  // No manifest here sets the time to 5, so an applied time is visible.
  n.ModTime = 5;
  return n;
}

// ".", "d" (a directory), "f" (a file) and "l" (a link to "f").
Node Tree() {
  Node root = Entry(".", 128, ModeDir | 0755);
  root.Children.push_back(Entry("d", 64, ModeDir | 0755));
  root.Children.push_back(Entry("f", 3, 0644));
  root.Children.push_back(Entry("l", 1, ModeSymlink | 0777));
  // Target is set on the link just added; its size of 1 is the length of "f".
  root.Children.back().Target = "f";
  return root;
}

TEST(ApplyManifestTest, OverridesModeTimeAndDirectorySize) {
  Node root = Tree();
  auto m = ParseManifest("0777 7 192 .\n0700 - - d\n0777 9 - f\n- 11 - l\n", "m");
  ASSERT_FALSE(m.err);
  ASSERT_FALSE(ApplyManifest(m.value, root));
  // The directory bit survives although the manifest gives only 0777.
  EXPECT_EQ(root.Mode, ModeDir | 0777);
  EXPECT_EQ(root.ModTime, 7);
  EXPECT_EQ(root.Size, 192);
  EXPECT_EQ(root.Children[0].Mode, ModeDir | 0700);
  // The line for "d" has "-" as its size, so the 64 from Tree stays.
  EXPECT_EQ(root.Children[0].Size, 64);
  EXPECT_EQ(root.Children[1].Mode, 0777u);
  EXPECT_EQ(root.Children[1].ModTime, 9);
  EXPECT_EQ(root.Children[1].Size, 3);
  EXPECT_EQ(root.Children[2].ModTime, 11);
  // A link may be given a time, and doing so leaves its mode as it was.
  EXPECT_EQ(root.Children[2].Mode, ModeSymlink | 0777);
}

// A file of several names has one mode: given for any name, it is every
// name's; two names given two modes are refused, naming both lines.
TEST(ApplyManifestTest, NamesOfOneFileShareTheirMode) {
  const auto tree = [] {
    Node root = Tree();
    for (const char* name : {"g", "h"}) {
      root.Children.push_back(Entry(name, 3, 0644));
      root.Children.back().HardLink = "f";
    }
    return root;
  };
  const struct {
    std::string text;
    std::string want;  // the modes of f, g and h, or the error
  } cases[] = {
      {"0600 - - g\n", "600 600 600"},
      {"0600 - - f\n0600 - - h\n", "600 600 600"},
      {"0600 - - f\n- 9 - g\n", "600 600 600"},
      {"0600 - - f\n0640 - - h\n",
       "manifest: m:2: mode 0640 for \"h\", but line 1 gives \"f\", another name of the same "
       "file (a hard link), mode 0600"},
      {"0700 - - d\n0600 - - g\n0755 - - h\n",
       "manifest: m:3: mode 0755 for \"h\", but line 2 gives \"g\", another name of the same "
       "file (a hard link), mode 0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Node root = tree();
    auto m = ParseManifest(c.text, "m");
    ASSERT_FALSE(m.err);
    const base::Status s = ApplyManifest(m.value, root);
    std::string got;
    for (std::size_t i = 1; i < root.Children.size(); ++i) {
      if (root.Children[i].IsLink()) continue;
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", root.Children[i].Mode);
      got += (got.empty() ? "" : " ") + std::string(mode);
    }
    EXPECT_EQ(s ? s->Text() : got, c.want);
    if (s) {
      EXPECT_EQ(got, "644 644 644") << "changed on failure";
    }
  }
}

// A bad entry anywhere rejects the whole manifest and changes nothing.
TEST(ApplyManifestTest, UnknownPathOrFileSizeFailsAndChangesNothing) {
  // Lookup is by the exact Rel, so "./d" and "d/" are unknown paths although "d" is in the tree.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"0777 - - .\n0700 - - missing\n",
       "manifest: m:2: no such path in the source tree: \"missing\""},
      {"0777 - - .\n0700 - - ./d\n", "manifest: m:2: no such path in the source tree: \"./d\""},
      {"0777 - - .\n0700 - - d/\n", "manifest: m:2: no such path in the source tree: \"d/\""},
      {"0777 - - .\n- - 10 f\n", "manifest: m:2: a size can be given for directories only: \"f\""},
      // A link's mode is always 0777, its size its target's length.
      {"0777 - - .\n0755 - - l\n", "manifest: m:2: a symbolic link carries no mode of its own: \"l\""},
      {"0777 - - .\n- - 1 l\n", "manifest: m:2: a size can be given for directories only: \"l\""},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case, so that nothing carries over from the one before.
    Node root = Tree();
    auto m = ParseManifest(c.text, "m");
    ASSERT_FALSE(m.err);
    auto s = ApplyManifest(m.value, root);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->Text(), c.want);
    EXPECT_EQ(root.Mode, ModeDir | 0755) << "the root's line was applied";
  }
}

}  // namespace
}  // namespace embed
