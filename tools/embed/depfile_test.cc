#include "tools/embed/depfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/disk_util.h"

namespace embed {
namespace {

using testutil::makeDir;
using testutil::TempDir;
using testutil::writeFile;

Node Entry(std::string name, bool dir, std::vector<Node> children = {}) {
  Node n;
  n.Name = std::move(name);
  n.IsDir = dir;
  n.Children = std::move(children);
  return n;
}

TEST(MakeDepfileTest, NamesOutputsTreeAndManifestThroughLinksWhereNeeded) {
  Node tree = Entry("res", true,
                    {Entry("App.app", true, {Entry("a;b", true, {Entry("x y", false)})}),
                     Entry("new\nline", false), Entry("plain file", false)});
  const std::vector<std::string> outputs = {"/b/p_static.cc", "/b/p_static.1.cc"};
  // Links are numbered in walk order: "a;b" is 1, "x y" below it is 2 because its full path holds
  // the ";", the name with a line break is 3, and the manifest, for its "$", is 4.
  Depfile d = MakeDepfile(tree, "/src/tree", "/src/tree$.manifest", "/b/p.d.links");
  EXPECT_EQ(DepfileText(outputs, d),
            "/b/p_static.cc /b/p_static.1.cc: \\\n"
            "  /src/tree \\\n"
            "  /src/tree/App.app \\\n"
            "  /b/p.d.links/1 \\\n"
            "  /b/p.d.links/2 \\\n"
            "  /b/p.d.links/3 \\\n"
            "  /src/tree/plain\\ file \\\n"
            "  /b/p.d.links/4\n");
  EXPECT_EQ(d.Links, (std::vector<std::string>{"/src/tree/App.app/a;b", "/src/tree/App.app/a;b/x y",
                                               "/src/tree/new\nline", "/src/tree$.manifest"}));

  // Without a manifest, and a target that cannot be spelled gets GCC's escapes.
  const std::vector<std::string> odd = {"/b d/#$.cc"};
  d = MakeDepfile(Entry("res", true), "/src", "", "/l");
  EXPECT_EQ(DepfileText(odd, d), "/b\\ d/\\#$$.cc: \\\n  /src\n");
  EXPECT_TRUE(d.Links.empty());
}

// What a link out of the tree carried is named both through the link and
// by its own path, right after; what is below a carried directory through
// the link only (a change there changes the directory's time too).
TEST(MakeDepfileTest, NamesWhatALinkCarriedByItsOwnPathToo) {
  Node lib = Entry("lib", true, {Entry("libz.so", false)});
  lib.CarriedFrom = "/opt/lib";
  Node z = Entry("z", false);
  z.CarriedFrom = "/opt/z;1";
  const Depfile d = MakeDepfile(Entry("res", true, {lib, z}), "/src", "", "/l");
  EXPECT_EQ(d.Prerequisites,
            " \\\n  /src"
            " \\\n  /src/lib \\\n  /opt/lib \\\n  /src/lib/libz.so"
            " \\\n  /src/z \\\n  /l/1");
  EXPECT_EQ(d.Links, std::vector<std::string>{"/opt/z;1"});
}

TEST(WriteDepfileTest, MakesTheLinksAndRemovesThoseOfTheRunBefore) {
  TempDir t;
  writeFile(t / "tree/a;b", "content");
  makeDir(t / "out");
  std::string path = t / "out/p.d";
  const std::vector<std::string> outputs = {"/o.cc"};
  // Three links now and one in the next run, so links 2 and 3 have to disappear. Two targets do
  // not exist, which symlink accepts.
  Depfile first{" \\\n  /first", {t / "tree/a;b", t / "tree/gone", t / "tree/other"}};
  ASSERT_FALSE(WriteDepfile(path, outputs, first));
  Depfile second{" \\\n  /second", {t / "tree/a;b"}};
  ASSERT_FALSE(WriteDepfile(path, outputs, second));

  auto text = base::ReadWholeFile(path);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, "/o.cc: \\\n  /second\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(LinksDir(path))) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"1"});
  EXPECT_EQ(std::filesystem::read_symlink(LinksDir(path) + "/1"), t / "tree/a;b");
  // Read through the link, the file's own time: what the build tools see.
  struct stat through, direct;
  ASSERT_EQ(stat((LinksDir(path) + "/1").c_str(), &through), 0);
  ASSERT_EQ(stat((t / "tree/a;b").c_str(), &direct), 0);
  // stat follows the link, so equal inodes show that it reaches the file; lstat would give the
  // link's own.
  EXPECT_EQ(through.st_ino, direct.st_ino);
}

TEST(WriteDepfileTest, FailsNamingWhatItCouldNotMake) {
  TempDir t;
  // The links directory's place is taken by a file.
  writeFile(t / "p.d.links", "");
  const std::vector<std::string> outputs = {"/o.cc"};
  // mkdir fails with EEXIST, which WriteDepfile lets pass, so the error comes from opening the
  // directory, before any link or depfile is written.
  auto s = WriteDepfile(t / "p.d", outputs, Depfile{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "open directory " + (t / "p.d.links") + ": Not a directory");
  EXPECT_FALSE(std::filesystem::exists(t / "p.d"));
}

}  // namespace
}  // namespace embed
