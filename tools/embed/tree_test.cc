#include "tools/embed/tree.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/disk_util.h"

namespace embed {
namespace {

using testutil::makeDir;
using testutil::runAs;
using testutil::TempDir;
using testutil::testUser;
using testutil::writeFile;

// A file node's bytes, as the generator reads them when it encodes them.
std::string Text(const Node& n) {
  auto r = ReadBytes(n);
  return r.err ? "error: " + r.err->Text() : r.value;
}

TEST(WalkTest, ReadsTreeInByteOrderWithModesSizesAndTimes) {
  TempDir t;
  makeDir(t / "src", 0750);
  writeFile(t / "src/b file", "blank in name", 0755);
  writeFile(t / "src/_under", "u", 0600);
  writeFile(t / "src/B", "", 0644);  // empty file
  makeDir(t / "src/a/empty", 0700);   // empty directory, nested
  writeFile(t / "src/a/x", std::string(100000, 'x'), 0640);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "src/_under").c_str(), times, 0), 0);

  auto r = Walk(t / "src", "res", std::nullopt);
  ASSERT_FALSE(r.err) << r.err->Text();
  const Node& root = r.value;
  EXPECT_EQ(root.Name, "res");
  EXPECT_EQ(root.Rel, ".");
  EXPECT_TRUE(root.IsDir);
  EXPECT_EQ(root.Mode, ModeDir | 0750);
  EXPECT_EQ(root.Size, 64 + 32 * 4);
  ASSERT_EQ(root.Children.size(), 4u);
  // Byte order: upper case, underscore, lower case.
  EXPECT_EQ(root.Children[0].Name, "B");
  EXPECT_EQ(root.Children[1].Name, "_under");
  EXPECT_EQ(root.Children[2].Name, "a");
  EXPECT_EQ(root.Children[3].Name, "b file");

  const Node& b = root.Children[0];
  EXPECT_FALSE(b.IsDir);
  EXPECT_EQ(b.Size, 0);
  EXPECT_TRUE(Text(b).empty());
  EXPECT_EQ(root.Children[1].ModTime, 1234567890);
  EXPECT_EQ(root.Children[1].Mode, 0600u);
  EXPECT_EQ(Text(root.Children[3]), "blank in name");
  EXPECT_EQ(root.Children[3].Mode, 0755u);

  const Node& a = root.Children[2];
  ASSERT_EQ(a.Children.size(), 2u);
  EXPECT_EQ(a.Children[0].Rel, "a/empty");
  EXPECT_TRUE(a.Children[0].IsDir);
  EXPECT_TRUE(a.Children[0].Children.empty());
  EXPECT_EQ(a.Children[0].Size, 64);
  EXPECT_EQ(a.Children[0].Mode, ModeDir | 0700);
  EXPECT_EQ(a.Children[1].Rel, "a/x");
  EXPECT_EQ(a.Children[1].Size, 100000);
  EXPECT_EQ(Text(a.Children[1]), std::string(100000, 'x'));
}

// Names of one file (device and inode) are found in writing order: every
// one after the first names the first, wherever it stands; a file whose
// other names lie outside the tree has none in it.
TEST(WalkTest, LaterNamesOfAFileAreHardLinksToTheFirst) {
  TempDir t;
  writeFile(t / "src/b/one", "1");
  writeFile(t / "src/z", "2");
  writeFile(t / "outside", "3");
  makeDir(t / "src/a", 0755);
  for (const auto& [from, to] : {std::pair{"src/b/one", "src/a/one"}, {"src/b/one", "src/B"},
                                 {"src/b/one", "src/b/two"}, {"src/z", "src/y"},
                                 {"outside", "src/x"}}) {
    ASSERT_EQ(::link((t / from).c_str(), (t / to).c_str()), 0) << to;
  }
  auto r = Walk(t / "src", "res", std::nullopt);
  ASSERT_FALSE(r.err) << r.err->Text();
  std::vector<std::pair<std::string, std::string>> got;  // rel, hard link
  std::function<void(const Node&)> collect = [&](const Node& n) {
    if (!n.IsDir) got.emplace_back(n.Rel, n.HardLink);
    for (const Node& c : n.Children) collect(c);
  };
  collect(r.value);
  // "B" < "a" < "b" < "x" < "y" < "z".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"B", ""}, {"a/one", "B"}, {"b/one", "B"}, {"b/two", "B"}, {"x", ""}, {"y", ""}, {"z", "y"}};
  EXPECT_EQ(got, want);
}

#if defined(__linux__)
// Every entry's extended attributes but the root's are read without
// following a link: those of the user. namespace carried, values of any
// bytes, whole; the rest named as dropped; a later name of a file has its
// first name's, and none of its own. On a private tmpfs (Linux's attribute calls set them).
TEST(WalkTest, ReadsAttributesAndNamesTheDroppedOnes) {
  TempDir t(0755);
  const testutil::User me{::geteuid(), ::getegid()};
  const std::string fs = t / "fs";
  makeDir(fs);
  const std::string got = runAs(me, 022, [&]() -> std::string {
    writeFile(fs + "/src/d/f", "f");
    const std::string big(64 << 10, '\x7f');
    const std::pair<std::string, std::string> attrs[] = {
        {"src", "user.root"}, {"src/d", "user.dir"}, {"src/d/f", "user.bin"},
        {"src/d/f", "user.empty"}, {"src/d/f", "user.big"}, {"src/d/f", "trusted.t"}};
    for (const auto& [rel, name] : attrs) {
      const std::string value = name == "user.bin" ? std::string("\0\xff", 2)
                                : name == "user.big" ? big
                                : name == "user.empty" ? "" : "v";
      if (::setxattr((fs + "/" + rel).c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        return name + ": " + std::strerror(errno);
      }
    }
    ::link((fs + "/src/d/f").c_str(), (fs + "/src/d/g").c_str());
    ::symlink("d/f", (fs + "/src/l").c_str());
    auto r = Walk(fs + "/src", "res", std::nullopt);
    if (r.err) return r.err->Text();
    std::string out;
    std::function<void(const Node&)> describe = [&](const Node& n) {
      out += n.Rel + ":";
      for (const auto& [name, value] : n.Xattrs) {
        out += " " + name + "=" + std::to_string(value.size());
        if (name == "user.bin" && value != std::string("\0\xff", 2)) out += "(differs)";
        if (name == "user.big" && value != big) out += "(differs)";
      }
      for (const std::string& name : n.DroppedXattrs) out += " -" + name;
      out += "\n";
      for (const Node& c : n.Children) describe(c);
    };
    describe(r.value);
    return out;
  }, [&] { return testutil::mountPrivate(fs, "tmpfs", me); });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got,
            ".:\n"
            "d: user.dir=1\n"
            "d/f: user.big=65536 user.bin=2 user.empty=0 -trusted.t\n"
            "d/g:\n"
            "l:\n");
}
#endif

TEST(WalkTest, EpochReplacesEveryTime) {
  TempDir t;
  writeFile(t / "src/d/f", "f");
  auto r = Walk(t / "src", "src", 42);
  ASSERT_FALSE(r.err);
  std::function<void(const Node&)> check = [&](const Node& n) {
    EXPECT_EQ(n.ModTime, 42) << n.Rel;
    for (const Node& c : n.Children) check(c);
  };
  check(r.value);
}

// Every kind of entry that cannot be embedded, and a source that is not a
// directory: the error names the offending path and says what is wrong.
TEST(WalkTest, RefusesWhatCannotBeEmbedded) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string source;  // relative to the temp dir
    std::string path;    // the path the error must name
    std::string reason;
  } cases[] = {
      {"source is a file", [](const TempDir& t) { writeFile(t / "file", "x"); },
       "file", "file", "not a directory"},
      {"source missing", [](const TempDir&) {}, "missing", "missing",
       "No such file or directory"},
      {"symbolic link to nothing",
       [](const TempDir& t) {
         writeFile(t / "src/target", "x");
         makeDir(t / "src/sub");
         ASSERT_EQ(symlink("../missing", (t / "src/sub/link").c_str()), 0);
       },
       "src", "src/sub/link", "symbolic link"},
      {"FIFO",
       [](const TempDir& t) {
         makeDir(t / "src");
         ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0644), 0);
       },
       "src", "src/fifo", "FIFO"},
      {"socket",
       [](const TempDir& t) {
         makeDir(t / "src");
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = t / "src/sock";
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       "src", "src/sock", "socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    auto r = Walk(t / c.source, "res", std::nullopt);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->Text().find(t / c.path + ": "), std::string::npos) << r.err->Text();
    EXPECT_NE(r.err->Text().find(c.reason), std::string::npos) << r.err->Text();
  }
}

// Links are kept as links, their target text as readlink gives it, when
// they lead to a directory or file of the tree as the file system would
// resolve them from where they stand (through other links too); any other
// refuses the tree, naming the first such link in writing order. Every case
// adds its links to the same small tree:
//   src/A/f   src/a/g   src/f
TEST(WalkTest, KeepsLinksThatStayInsideAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path, target
    std::string bad;  // the link refused, or "" when the tree is accepted
    std::string why;
  } cases[] = {
      {"to a directory", {{"Current", "A"}}, "", ""},
      {"to a file, through a directory", {{"a/h", "../A/./f"}}, "", ""},
      {"up to the root, named by ..", {{"a/up", ".."}}, "", ""},
      {"to a link", {{"Current", "A"}, {"L", "Current"}, {"f2", "L/f"}}, "", ""},
      {"the framework links",
       {{"F/Versions/Current", "A"}, {"F/Foo", "Versions/Current/Foo"},
        {"F/Resources", "Versions/Current/Resources"}},
       "", ""},
      {"absolute", {{"a/abs", "/etc"}}, "a/abs", "is absolute"},
      {"to nothing", {{"a/x", "missing"}}, "a/x", "is not in the tree"},
      {"through a file", {{"x", "f/g"}}, "x", "is not in the tree"},
      {"a file as a directory", {{"x", "A/f/"}}, "x", "is not in the tree"},
      {"out through ..", {{"a/out", "../../src/f"}}, "a/out", "leads outside the tree"},
      {"out through another link", {{"a/up", ".."}, {"a/far", "up/.."}},
       "a/far", "leads outside the tree"},
      {"through an absolute link", {{"a/abs", "/tmp"}, {"b", "a/abs/x"}},
       "a/abs", "is absolute"},
      {"a cycle", {{"c1", "c2"}, {"c2", "c1"}}, "c1",
       "is not in the tree (a cycle of links, or more than 32 in a row)"},
      {"itself", {{"s", "./s"}}, "s",
       "is not in the tree (a cycle of links, or more than 32 in a row)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeFile(t / "src/A/f", "f in A");
    writeFile(t / "src/a/g", "g");
    writeFile(t / "src/f", "f");
    makeDir(t / "src/F/Versions/A/Resources");
    writeFile(t / "src/F/Versions/A/Foo", "binary");
    for (const auto& [path, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), (t / ("src/" + path)).c_str()), 0) << path;
    }
    auto r = Walk(t / "src", "res", std::nullopt);
    if (!c.bad.empty()) {
      ASSERT_TRUE(r.err);
      std::string target;
      for (const auto& [path, to] : c.links) {
        if (path == c.bad) target = to;
      }
      EXPECT_EQ(r.err->Text(), "symbolic link " + (t / ("src/" + c.bad)) +
                                   ": target \"" + target + "\" " + c.why);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err->Text();
    for (const auto& [path, target] : c.links) {
      const Node* n = &r.value;
      for (std::size_t pos = 0; n != nullptr && pos <= path.size();) {
        std::size_t slash = std::min(path.find('/', pos), path.size());
        std::string name = path.substr(pos, slash - pos);
        auto it = std::find_if(n->Children.begin(), n->Children.end(),
                               [&](const Node& k) { return k.Name == name; });
        n = it == n->Children.end() ? nullptr : &*it;
        pos = slash + 1;
      }
      ASSERT_NE(n, nullptr) << path;
      EXPECT_EQ(n->Rel, path);
      EXPECT_EQ(n->Mode, ModeSymlink | 0777u) << path;
      EXPECT_FALSE(n->IsDir) << path;
      EXPECT_EQ(n->Target, target) << path;
      EXPECT_EQ(n->Size, static_cast<std::int64_t>(target.size())) << path;
      EXPECT_TRUE(n->Content.empty() && n->Children.empty()) << path;
    }
  }
}

// The node at `rel` below `root`, or null.
const Node* Find(const Node& root, std::string_view rel) {
  const Node* n = &root;
  for (std::size_t pos = 0; n != nullptr && pos <= rel.size();) {
    const std::size_t slash = std::min(rel.find('/', pos), rel.size());
    const std::string_view name = rel.substr(pos, slash - pos);
    auto it = std::find_if(n->Children.begin(), n->Children.end(),
                           [&](const Node& k) { return k.Name == name; });
    n = it == n->Children.end() ? nullptr : &*it;
    pos = slash + 1;
  }
  return n;
}

std::vector<std::string> Texts(const Refusals& refused) {
  std::vector<std::string> texts;
  for (const base::Error& e : refused) texts.push_back(e.Text());
  return texts;
}

// `text` with every "@" replaced by `dir`.
std::string At(std::string text, const std::string& dir) {
  for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += dir.size()) {
    text.replace(at, 1, dir);
  }
  return text;
}

// One walk names every fault, the walk's own in the tree's order, then the
// links' in writing order; a link into a directory that cannot be read is
// not refused for it (the directory is), and Walk gives the first.
TEST(WalkTreeTest, GathersEveryRefusalInOneWalk) {
  TempDir t(0755);
  makeDir(t / "src/a");
  makeDir(t / "src/b");
  ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0644), 0);
  makeDir(t / "src/z");
  ASSERT_EQ(mkfifo((t / "src/z/fifo").c_str(), 0644), 0);
  writeFile(t / "src/locked/inside", "x");
  writeFile(t / "src/secret", "x", 0);
  ASSERT_EQ(chmod((t / "src/locked").c_str(), 0), 0);
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"a/abs", "/etc"}, {"a/out", "../../x"}, {"b/miss", "nothing"}, {"c1", "c2"},
           {"c2", "c1"}, {"into", "locked/inside"}}) {
    ASSERT_EQ(symlink(target.c_str(), (t / ("src/" + path)).c_str()), 0) << path;
  }
  const std::string kind = ": FIFO (only directories, regular files and symbolic links can be embedded)";
  const std::string cycle = "is not in the tree (a cycle of links, or more than 32 in a row)";
  const std::vector<std::string> want = {
      "unsupported file type: @/fifo" + kind,
      "open directory @/locked: Permission denied",
      "open @/secret: Permission denied",
      "unsupported file type: @/z/fifo" + kind,
      "symbolic link @/a/abs: target \"/etc\" is absolute",
      "symbolic link @/a/out: target \"../../x\" leads outside the tree",
      "symbolic link @/b/miss: target \"nothing\" is not in the tree",
      "symbolic link @/c1: target \"c2\" " + cycle,
      "symbolic link @/c2: target \"c1\" " + cycle,
  };
  std::string joined;
  for (const std::string& w : want) joined += At(w, t / "src") + "\n";
  EXPECT_EQ(runAs(testUser(), 022, [&] {
              auto r = WalkTree(t / "src", "res", {});
              if (r.err) return "error: " + r.err->Text();
              std::string got;
              for (const std::string& text : Texts(r.value.Refused)) got += text + "\n";
              auto first = Walk(t / "src", "res", std::nullopt);
              return got + (first.err ? first.err->Text() : "accepted");
            }),
            joined + At(want.front(), t / "src"));
}

// --copy-outside-links: a link whose target is absolute or leads out of
// the tree is replaced by what it leads to, a file (with its mode) or a
// directory, whose own links stay links when they stay inside it and are
// carried when they lead out of it. A link that leads out only through one
// that is carried stays a link. Without the option each is refused.
TEST(WalkTreeTest, CopyOutsideLinksCarriesWhatTheyLeadTo) {
  TempDir t;
  writeFile(t / "out/file.txt", "outside", 0750);
  writeFile(t / "out/dir/inner.txt", "inner");
  writeFile(t / "out/dir/sub/deep.txt", "deep");
  writeFile(t / "src/f", "f");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"out/dir/in", "inner.txt"}, {"out/dir/top", "."}, {"out/dir/tosub", "sub/deep.txt"},
      {"out/dir/up", "../file.txt"}, {"src/keep", "f"}, {"src/abs", t / "out/file.txt"},
      {"src/rel", "../out/dir"}, {"src/via", "rel/inner.txt"}, {"src/viaAbs", "abs"},
      // Checked before the links they lead through are carried.
      {"src/Through", "rel/inner.txt"}, {"src/ThroughAbs", "abs"}};
  for (const auto& [path, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), (t / path).c_str()), 0) << path;
  }
  struct Want {
    std::string rel;
    char kind;  // 'f'ile, 'd'irectory, 'l'ink
    std::string text;  // a file's bytes, a link's target
    std::string from;  // CarriedFrom
    std::uint32_t mode;
  } wants[] = {
      {"f", 'f', "f", "", 0644},
      {"keep", 'l', "f", "", ModeSymlink | 0777},
      {"abs", 'f', "outside", t / "out/file.txt", 0750},
      {"rel", 'd', "", t / "out/dir", ModeDir | 0755},
      {"rel/inner.txt", 'f', "inner", "", 0644},
      {"rel/in", 'l', "inner.txt", "", ModeSymlink | 0777},
      {"rel/top", 'l', ".", "", ModeSymlink | 0777},
      {"rel/tosub", 'l', "sub/deep.txt", "", ModeSymlink | 0777},
      {"rel/up", 'f', "outside", t / "out/file.txt", 0750},
      {"rel/sub/deep.txt", 'f', "deep", "", 0644},
      {"via", 'l', "rel/inner.txt", "", ModeSymlink | 0777},
      {"viaAbs", 'l', "abs", "", ModeSymlink | 0777},
      {"Through", 'l', "rel/inner.txt", "", ModeSymlink | 0777},
      {"ThroughAbs", 'l', "abs", "", ModeSymlink | 0777},
  };
  auto r = WalkTree(t / "src", "res", {.Epoch = 7, .CopyOutsideLinks = true});
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(Texts(r.value.Refused), std::vector<std::string>{});
  for (const Want& w : wants) {
    SCOPED_TRACE(w.rel);
    const Node* n = Find(r.value.Root, w.rel);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Rel, w.rel);
    EXPECT_EQ(n->IsDir ? 'd' : n->IsLink() ? 'l' : 'f', w.kind);
    EXPECT_EQ(w.kind == 'l' ? n->Target : w.kind == 'f' ? Text(*n) : "", w.text);
    EXPECT_EQ(n->CarriedFrom, w.from);
    EXPECT_EQ(n->Mode, w.mode);
    EXPECT_EQ(n->ModTime, 7);
  }
  EXPECT_EQ(Find(r.value.Root, "rel")->Children.size(), 6u);

  auto refused = WalkTree(t / "src", "res", {});
  ASSERT_FALSE(refused.err) << refused.err->Text();
  EXPECT_EQ(Texts(refused.value.Refused),
            (std::vector<std::string>{
                At("symbolic link @/src/Through: target \"rel/inner.txt\" leads outside the tree",
                   t.path()),
                At("symbolic link @/src/ThroughAbs: target \"abs\" leads outside the tree", t.path()),
                At("symbolic link @/src/abs: target \"@/out/file.txt\" is absolute", t.path()),
                At("symbolic link @/src/rel: target \"../out/dir\" leads outside the tree", t.path()),
                At("symbolic link @/src/via: target \"rel/inner.txt\" leads outside the tree",
                   t.path()),
                At("symbolic link @/src/viaAbs: target \"abs\" leads outside the tree", t.path())}));
}

// --copy-outside-links: what is carried counts by the real file it stands
// for, in writing order: two links to one file out of the tree, a link out
// of the tree and back to a file of it (before or after that file), and
// the hard links of a carried directory are names of one file; the first
// name carries the content, a later one none, nor attributes.
TEST(WalkTreeTest, CarriedFilesAreHardLinksByTheirRealFiles) {
  TempDir t;
  writeFile(t / "out/file", "outside");
  writeFile(t / "out/dir/x", "x");
  ASSERT_EQ(::link((t / "out/dir/x").c_str(), (t / "out/dir/y").c_str()), 0);
  writeFile(t / "src/c", "c");
  for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
           {"src/a", t / "out/file"}, {"src/b", "../out/file"}, {"src/0", t / "src/c"},
           {"src/d", t / "src/c"}, {"src/e", "../out/dir"}}) {
    ASSERT_EQ(symlink(target.c_str(), (t / path).c_str()), 0) << path;
  }
  auto r = WalkTree(t / "src", "res", {.CopyOutsideLinks = true});
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(Texts(r.value.Refused), std::vector<std::string>{});
  std::vector<std::pair<std::string, std::string>> got;  // rel, hard link
  std::function<void(const Node&)> collect = [&](const Node& n) {
    if (!n.IsDir) got.emplace_back(n.Rel, n.HardLink);
    for (const Node& c : n.Children) collect(c);
  };
  collect(r.value.Root);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0", ""}, {"a", ""}, {"b", "a"}, {"c", "0"}, {"d", "0"}, {"e/x", ""}, {"e/y", "e/x"}};
  EXPECT_EQ(got, want);
}

#if defined(__linux__)
// A carried file's or directory's attributes are those of what its link
// leads to, not the link's own. On a private tmpfs.
TEST(WalkTreeTest, CarriedEntriesHaveTheirRealAttributes) {
  TempDir t(0755);
  const testutil::User me{::geteuid(), ::getegid()};
  const std::string fs = t / "fs";
  makeDir(fs);
  const std::string got = runAs(me, 022, [&]() -> std::string {
    writeFile(fs + "/out/dir/f", "f");
    writeFile(fs + "/src/g", "g");
    for (const auto& [rel, name] : {std::pair{"out/dir", "user.dir"}, {"out/dir/f", "user.f"}}) {
      if (::setxattr((fs + "/" + rel).c_str(), name, "v", 1, 0) != 0) {
        return std::string(name) + ": " + std::strerror(errno);
      }
    }
    ::symlink((fs + "/out/dir").c_str(), (fs + "/src/dir").c_str());
    ::symlink((fs + "/out/dir/f").c_str(), (fs + "/src/file").c_str());
    auto r = WalkTree(fs + "/src", "res", {.CopyOutsideLinks = true});
    if (r.err) return r.err->Text();
    std::string out;
    for (const std::string& text : Texts(r.value.Refused)) out += text + "\n";
    std::function<void(const Node&)> describe = [&](const Node& n) {
      out += n.Rel + ":";
      for (const auto& [name, value] : n.Xattrs) out += " " + name + "=" + value;
      out += (n.IsHardLink() ? " -> " + n.HardLink : "") + "\n";
      for (const Node& c : n.Children) describe(c);
    };
    describe(r.value.Root);
    return out;
  }, [&] { return testutil::mountPrivate(fs, "tmpfs", me); });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got,
            ".:\n"
            "dir: user.dir=v\n"
            "dir/f: user.f=v\n"
            "file: -> dir/f\n"
            "g:\n");
}
#endif

// What --copy-outside-links still refuses: a link that leads nowhere (inside
// the tree or out), to a directory that is or holds one the link stands in
// (a cycle, through carried directories too), to what is neither file nor
// directory; and what is carried obeys the tree's rules. A link that leads
// out only through one refused is not refused again. "@" is the temporary
// directory; every case has out/ and src/ in it.
TEST(WalkTreeTest, CopyOutsideLinksStillRefuses) {
  const std::string cycle = "leads to a directory that holds the link (a cycle)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path, target ("@" replaced)
    std::function<void(const std::string&)> make;             // given "@"
    std::vector<std::string> want;
  } cases[] = {
      {"absolute, to nothing", {{"src/l", "/nonexistent/x"}}, nullptr,
       {"symbolic link @/src/l: target \"/nonexistent/x\" leads nowhere (No such file or directory)"}},
      {"out, to nothing", {{"src/l", "../missing"}}, nullptr,
       {"symbolic link @/src/l: target \"../missing\" leads nowhere (No such file or directory)"}},
      {"inside, to nothing", {{"src/l", "missing"}}, nullptr,
       {"symbolic link @/src/l: target \"missing\" is not in the tree"}},
      {"a cycle of links", {{"src/c1", "c2"}, {"src/c2", "c1"}}, nullptr,
       {"symbolic link @/src/c1: target \"c2\" is not in the tree (a cycle of links, or more than 32 in a row)",
        "symbolic link @/src/c2: target \"c1\" is not in the tree (a cycle of links, or more than 32 in a row)"}},
      {"the tree itself", {{"src/d/l", "@/src"}}, [](const std::string& t) { makeDir(t + "/src/d"); },
       {"symbolic link @/src/d/l: target \"@/src\" " + cycle}},
      {"what holds the tree", {{"src/l", ".."}}, nullptr, {"symbolic link @/src/l: target \"..\" " + cycle}},
      {"the directory it stands in, carried", {{"out/cyc/back", "../cyc"}, {"src/l", "../out/cyc"}},
       [](const std::string& t) { makeDir(t + "/out/cyc"); },
       {"symbolic link @/src/l/back: target \"../cyc\" " + cycle}},
      {"back into the tree from a carried directory",
       {{"out/ret/home", "@/src"}, {"src/l", "../out/ret"}},
       [](const std::string& t) { makeDir(t + "/out/ret"); },
       {"symbolic link @/src/l/home: target \"@/src\" " + cycle}},
      {"a FIFO", {{"src/l", "../out/fifo"}},
       [](const std::string& t) { ASSERT_EQ(mkfifo((t + "/out/fifo").c_str(), 0644), 0); },
       {"symbolic link @/src/l: target \"../out/fifo\" leads to a FIFO, which cannot be carried "
        "(only a directory or a regular file can)"}},
      {"a FIFO in a carried directory", {{"src/l", "../out/d"}},
       [](const std::string& t) {
         makeDir(t + "/out/d");
         ASSERT_EQ(mkfifo((t + "/out/d/fifo").c_str(), 0644), 0);
       },
       {"unsupported file type: @/src/l/fifo: FIFO (only directories, regular files and symbolic "
        "links can be embedded)"}},
      {"inside a carried directory, to nothing", {{"out/d/x", "nothing"}, {"src/l", "../out/d"}},
       [](const std::string& t) { makeDir(t + "/out/d"); },
       {"symbolic link @/src/l/x: target \"nothing\" is not in the tree"}},
      {"through a link that leads nowhere", {{"src/d", "/nonexistent"}, {"src/x", "d/y"}}, nullptr,
       {"symbolic link @/src/d: target \"/nonexistent\" leads nowhere (No such file or directory)"}},
      {"a carried directory too deep", {{"src/l", "../out/d"}},
       [](const std::string& t) {
         std::string deep = t + "/out/d";
         for (int k = 1; k <= kMaxDirDepth; ++k) deep += "/d";
         makeDir(deep);
       },
       {"tree too deep: @/src/l" + [] {
          std::string more;
          for (int k = 1; k <= kMaxDirDepth; ++k) more += "/d";
          return more;
        }() + ": more than 128 directories below the root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeDir(t / "out");
    makeDir(t / "src");
    if (c.make) c.make(t.path());
    for (const auto& [path, target] : c.links) {
      ASSERT_EQ(symlink(At(target, t.path()).c_str(), (t / path).c_str()), 0) << path;
    }
    auto r = WalkTree(t / "src", "res", {.CopyOutsideLinks = true});
    ASSERT_FALSE(r.err) << r.err->Text();
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(At(w, t.path()));
    EXPECT_EQ(Texts(r.value.Refused), want);
  }
}

// A tree kMaxDirDepth directories deep below its root is read whole; one
// more refuses it, naming the first directory too deep (a file that deep
// is no directory, and is kept), under a limit of open files that a walk
// holding every directory open would run out of.
TEST(WalkTest, RefusesTreesDeeperThanTheLimit) {
  struct Case {
    int dirs;          // directories, one inside another, below src
    bool fileAtEnd;    // a file in the deepest
    bool refused;
  } cases[] = {{kMaxDirDepth, true, false}, {kMaxDirDepth + 1, false, true}, {1100, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs);
    TempDir t(0755);
    std::string tooDeep = t / "src";
    makeDir(tooDeep);
    // Made one level at a time, each relative to the one above.
    int fd = open(tooDeep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i <= c.dirs && fd >= 0; ++i) {
      if (i <= kMaxDirDepth + 1) tooDeep += "/d";
      const int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    if (c.fileAtEnd) {
      const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      close(f);
    }
    close(fd);
    const std::string got = runAs(testUser(), 022, [&] {
      const struct rlimit limit = {kMaxDirDepth + 16, kMaxDirDepth + 16};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit");
      auto r = Walk(t / "src", "res", std::nullopt);
      if (r.err) return r.err->Text();
      int depth = 0;
      const Node* n = &r.value;
      while (!n->Children.empty() && n->Children[0].IsDir) {
        n = &n->Children[0];
        ++depth;
      }
      return "depth " + std::to_string(depth) + ", " + std::to_string(n->Children.size()) + " file";
    });
    EXPECT_EQ(got, c.refused ? "tree too deep: " + tooDeep + ": more than 128 directories below the root"
                             : "depth 128, 1 file");
  }
}

// Walks `source` as the test user (see runAs). Returns the error text, or
// "ok".
std::string WalkUnprivileged(const std::string& source) {
  return runAs(testUser(), 022, [&] {
    auto r = Walk(source, "res", std::nullopt);
    return r.err ? r.err->Text() : std::string("ok");
  });
}

TEST(WalkTest, RefusesUnreadableFileAndDirectory) {
  struct Case {
    const char* name;
    std::string rel;  // made unreadable
    bool dir;
  } cases[] = {
      {"file", "src/a/f", false},
      {"directory", "src/a/d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t(0755);  // for the test user to enter
    writeFile(t / "src/a/before", "readable");
    writeFile(t / "src/z", "readable");
    if (c.dir) {
      writeFile(t / c.rel + "/inside", "x");
    } else {
      writeFile(t / c.rel, "secret");
    }
    // The whole tree can be read while the permissions allow it, so the
    // refusal below is the entry's own.
    EXPECT_EQ(WalkUnprivileged(t / "src"), "ok");

    ASSERT_EQ(chmod((t / c.rel).c_str(), 0), 0);
    std::string want = (c.dir ? "open directory " : "open ") + t / c.rel + ": Permission denied";
    EXPECT_EQ(WalkUnprivileged(t / "src"), want);
    chmod((t / c.rel).c_str(), 0755);
  }
}

// The refusal of the 2500-byte file at `path` that changed size while read.
std::string ChangedSize(const std::string& path) {
  return "read " + path + ": the file changed size while it was read (2500 bytes when opened)";
}

// A file is read a block at a time through the one descriptor it was
// opened with: what happens to the path meanwhile does not matter, but a
// file that grows or shrinks before its end is read is refused, naming it.

// Each case acts on the file (given its path) once the first block is in.
TEST(ReadBlocksTest, HandsOutBlocksAndRefusesAFileThatChangesSize) {
  constexpr std::size_t kBlock = 1000;
  std::string bytes;
  for (std::size_t i = 0; i < 2500; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
  const std::string other(2500, 'x');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> meanwhile;
    bool changed;  // refused: the file changed size while read
  } cases[] = {
      {"left alone", [](const std::string&) {}, false},
      {"replaced by another file",
       [&](const std::string& p) {
         writeFile(p + ".new", other);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      {"rewritten in place", [&](const std::string& p) { writeFile(p, other); }, false},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
      {"shrunk inside the last block", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 2400), 0); }, true},
      {"shrunk to a block's end", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 2000), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeFile(t / "src/f", bytes);
    auto walked = Walk(t / "src", "res", 1);
    ASSERT_FALSE(walked.err) << walked.err->Text();
    const Node& f = walked.value.Children.at(0);
    std::vector<std::string> blocks;
    auto got = ReadBlocks(f, kBlock, [&](std::span<const std::uint8_t> b) -> base::Status {
      blocks.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      if (blocks.size() == 1) c.meanwhile(t / "src/f");
      return std::nullopt;
    });
    if (c.changed) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Text(), ChangedSize(t / "src/f"));
      continue;
    }
    ASSERT_FALSE(got.err) << got.err->Text();
    EXPECT_EQ(got.value, 2500);
    // In place, the later blocks are what the file holds by then.
    const std::string& rest = std::string(c.name) == "rewritten in place" ? other : bytes;
    EXPECT_EQ(blocks, (std::vector<std::string>{bytes.substr(0, 1000), rest.substr(1000, 1000),
                                                rest.substr(2000)}));
  }
}

// A file made in memory is cut alike, by ReadBlocks in order and by
// BlockFile in any order (last block first here); an empty one is one empty
// block, and the sink's error stops ReadBlocks.
TEST(ReadBlocksTest, CutsContentIntoBlocks) {
  struct Case {
    std::string content;
    std::size_t block;
    std::vector<std::string> want;
  } cases[] = {
      {"", 4, {""}},
      {"abc", 4, {"abc"}},
      {"abcd", 4, {"abcd"}},
      {"abcde", 4, {"abcd", "e"}},
      {"abcdefghi", 4, {"abcd", "efgh", "i"}},
      {"abc", 0, {"a", "b", "c"}},  // taken as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " in blocks of " + std::to_string(c.block));
    Node n;
    n.Content = c.content;
    std::vector<std::string> got;
    auto r = ReadBlocks(n, c.block, [&](std::span<const std::uint8_t> b) -> base::Status {
      got.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      return std::nullopt;
    });
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.value, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(got, c.want);

    auto opened = BlockFile::Open(n, c.block);
    ASSERT_FALSE(opened.err) << opened.err->Text();
    const BlockFile& f = *opened.value;
    std::vector<std::string> read(f.Blocks());
    for (std::size_t k = f.Blocks(); k-- > 0;) {
      read[k].resize(f.BlockLength(k));
      base::Status err =
          f.Read(k, {reinterpret_cast<std::uint8_t*>(read[k].data()), read[k].size()});
      ASSERT_FALSE(err) << err->Text();
    }
    EXPECT_FALSE(f.CheckEnd());
    EXPECT_EQ(read, c.want);
  }
  Node n;
  n.Content = "abcdefghi";
  int calls = 0;
  auto r = ReadBlocks(n, 4, [&](std::span<const std::uint8_t>) -> base::Status {
    return ++calls == 2 ? base::Status(base::Error("stop")) : std::nullopt;
  });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "stop");
  EXPECT_EQ(calls, 2);
}

// A file's blocks may be read in any order through the one descriptor:
// each is the bytes at its place, and a file that grows, or shrinks so that
// a block not yet read is cut short, is refused with ReadBlocks' text
// whichever block is read first. Each case acts on the file once the first
// block of the order is in.
TEST(BlockFileTest, ReadsBlocksInAnyOrderAndRefusesAFileThatChangesSize) {
  constexpr std::size_t kBlock = 1000;
  std::string bytes;
  for (std::size_t i = 0; i < 2500; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
  struct Change {
    const char* name;
    std::function<void(const std::string&)> meanwhile;
    bool refused;
  } changes[] = {
      {"left alone", [](const std::string&) {}, false},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, true},
      {"shrunk into the middle block",
       [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1500), 0); }, true},
  };
  const std::vector<std::size_t> orders[] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
  for (const Change& c : changes) {
    for (const std::vector<std::size_t>& order : orders) {
      SCOPED_TRACE(std::string(c.name) + ", first block " + std::to_string(order[0]));
      TempDir t;
      writeFile(t / "src/f", bytes);
      auto walked = Walk(t / "src", "res", 1);
      ASSERT_FALSE(walked.err) << walked.err->Text();
      auto opened = BlockFile::Open(walked.value.Children.at(0), kBlock);
      ASSERT_FALSE(opened.err) << opened.err->Text();
      const BlockFile& f = *opened.value;
      ASSERT_EQ(f.Size(), 2500u);
      ASSERT_EQ(f.Blocks(), 3u);
      base::Status err;
      std::vector<std::string> blocks(3);
      for (std::size_t k : order) {
        std::string& b = blocks[k];
        b.resize(f.BlockLength(k));
        base::Status e = f.Read(k, {reinterpret_cast<std::uint8_t*>(b.data()), b.size()});
        if (e && !err) err = e;
        if (k == order[0]) c.meanwhile(t / "src/f");
      }
      if (!err) err = f.CheckEnd();
      if (c.refused) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->Text(), ChangedSize(t / "src/f"));
        continue;
      }
      ASSERT_FALSE(err) << err->Text();
      EXPECT_EQ(blocks, (std::vector<std::string>{bytes.substr(0, 1000), bytes.substr(1000, 1000),
                                                  bytes.substr(2000)}));
    }
  }
}

TEST(ParseEpochTest, AcceptsDecimalIntegersOnly) {
  EXPECT_EQ(ParseEpoch("0").value, 0);
  EXPECT_EQ(ParseEpoch("1542269427").value, 1542269427);
  for (const char* bad : {"", "-1", "+5", "12a", " 12", "1.5", "0x10", "99999999999999999999"}) {
    auto r = ParseEpoch(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err->Text(), "SOURCE_DATE_EPOCH: " + std::string(bad) + ": not a decimal integer");
  }
}

}  // namespace
}  // namespace embed
