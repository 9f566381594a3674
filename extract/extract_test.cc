#include "extract/extract.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/content.h"
#include "extract/cache.h"
#include "extract/disk.h"
#include "extract/extracted_util.h"
#include "extract/pause.h"
#include "extract/piece.h"
#include "extract/rollback.h"
#include "system/platform.h"
#include "system/signals.h"
#include "system/xattrs.h"
#include "testing/disk_util.h"
#include "testing/member_util.h"
#include "testing/test_util.h"
#include "tools/embed/encode.h"

namespace extract {
namespace {

using records::DirFile;
using records::FileMode;
using records::ModeDir;
namespace fsys = std::filesystem;
using testutil::Indexed;
using testutil::testUser;
using testutil::modeOf;
using testutil::runAs;
using testutil::slurp;
using testutil::User;

// A scratch directory to extract into.
class ExtractTest : public testutil::ScratchDirTest {};
using RollBackTest = ExtractTest;

// The characters of a file's text in each chunk of its record.
constexpr std::size_t kChunk = 100;

// Extended attributes as a test writes them: (name, value), in byte order
// of the names.
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Records for a small tree, with storage that lives as long as the object.
// A file's text can be changed in place afterwards (Text), as can its
// member index: the records read what is there.
class Records {
 public:
  // `rec` with the extended attributes `attrs`.
  const DirFile* WithAttrs(const DirFile* rec, const Attrs& attrs) {
    if (attrs.empty()) return rec;
    std::vector<records::Xattr>& kept = attrs_.emplace_back();
    for (const auto& [name, value] : attrs) kept.push_back({keep(name), keep(value)});
    DirFile copy = *rec;
    copy.Xattrs = kept;
    return &records_.emplace_back(copy);
  }

  // The file `path` holding `content`: one gzip member when `block` is 0,
  // else members of `block` bytes, with their index when there are several.
  const DirFile* File(std::string_view path, FileMode perm,
                      std::string_view content, std::size_t block = 0) {
    std::string_view p = keep(std::string(path));
    testutil::Indexed& f = files_.emplace_back();
    if (block == 0) {
      f.bytes = std::string(content);
      f.text = embed::EncodeContent(testutil::Bytes(content), 6);
      f.members = {{.TextAt = 1, .Drop = 0, .FileAt = 0}};
    } else {
      f = testutil::Encode(std::string(content), block, kChunk);
    }
    f.Finish(kChunk, p, perm);
    byPath_[p] = &f;
    return &f.rec;
  }

  const DirFile* Link(std::string_view path, std::string_view target) {
    DirFile l = testutil::Record(keep(std::string(path)), static_cast<std::int64_t>(target.size()),
                                records::ModeSymlink | 0777, 1538404306, false);
    l.Target = keep(std::string(target));
    return &records_.emplace_back(l);
  }

  // The later name `path` of the file whose record's Path is `first`.
  const DirFile* HardLink(std::string_view path, std::string_view first, FileMode perm,
                          std::int64_t size) {
    DirFile l = testutil::Record(keep(std::string(path)), size, perm, 1538404306, false);
    l.HardLink = keep(std::string(first));
    return &records_.emplace_back(l);
  }

  const DirFile* Dir(std::string_view path, FileMode perm,
                     std::vector<const DirFile*> children) {
    DirFile d = testutil::Record(keep(std::string(path)), 96, ModeDir | perm, 1538404306, true);
    d.Files = lists_.emplace_back(Copies(children));
    return &records_.emplace_back(d);
  }

  // `rec` under the name `name`, which need not be a path element.
  const DirFile* Named(const DirFile* rec, std::string_view name) {
    DirFile copy = *rec;
    copy.Name = keep(std::string(name));
    return &records_.emplace_back(copy);
  }

  // `rec` with the modification time `t`.
  const DirFile* Timed(const DirFile* rec, std::int64_t t) {
    DirFile copy = *rec;
    copy.ModTime = t;
    return &records_.emplace_back(copy);
  }

  // The file `path` holding `content` (0644) in members of `block` bytes
  // (0: one), as File makes it, but with byte `trailerByte` of the trailer
  // of member `member` changed: 0 to 3 the CRC-32's, 4 to 7 the length's.
  const DirFile* Damaged(std::string_view path, const std::string& content, std::size_t block,
                         std::size_t member, std::size_t trailerByte) {
    std::string_view p = keep(std::string(path));
    testutil::Indexed& f = files_.emplace_back();
    f.bytes = content;
    const std::size_t step = block == 0 ? std::max<std::size_t>(content.size(), 1) : block;
    std::string binary;
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0, k = 0; k == 0 || at < content.size(); at += step, ++k) {
      std::string m = embed::GzipMember(
          testutil::Bytes(std::string_view(content).substr(at, step)), 6);
      if (k == member) m[m.size() - 8 + trailerByte] ^= 1;
      sizes.push_back(m.size());
      binary += m;
    }
    f.members = embed::MemberIndex(sizes, step);
    if (f.members.empty()) f.members.push_back({.TextAt = 1, .Drop = 0, .FileAt = 0});
    f.text = embed::Base64Lines(testutil::Bytes(binary));
    f.Finish(kChunk, p, 0644);
    byPath_[p] = &f;
    return &f.rec;
  }

  // The text and index of the file made as `path`.
  testutil::Indexed& Text(std::string_view path) { return *byPath_.at(path); }

 private:
  std::string_view keep(std::string s) { return texts_.emplace_back(std::move(s)); }
  // A directory's children lie side by side in one array.
  static std::vector<DirFile> Copies(const std::vector<const DirFile*>& children) {
    std::vector<DirFile> out;
    for (const DirFile* c : children) out.push_back(*c);
    return out;
  }

  std::deque<std::string> texts_;
  std::deque<testutil::Indexed> files_;
  std::map<std::string_view, testutil::Indexed*> byPath_;
  std::deque<std::vector<DirFile>> lists_;
  std::deque<std::vector<records::Xattr>> attrs_;
  std::deque<DirFile> records_;
};

// Changes one character of member `member` of the file's text, `past`
// characters after the start of its quantum (line breaks passed over), for
// another of the alphabet.
void damage(testutil::Indexed& f, std::size_t member, std::size_t past) {
  std::size_t at = f.members.at(member).TextAt + past;
  while (f.text.at(at) == '\n') ++at;
  f.text[at] = f.text[at] == 'A' ? 'B' : 'A';
}

// The sequential decoder's error for the file's text as it now stands.
std::string decodeError(const testutil::Indexed& f) {
  base::Result<codecs::Buffer> got = codecs::DecodeContent(f.rec.Compressed);
  return got.ok() ? "<decodes>" : got.err->Text();
}

// One entry of a tree, as it must stand on disk after extraction.
struct Entry {
  std::string rel;  // below the extraction directory
  bool isDir;
  mode_t perm;
  std::string content;
  std::size_t block = 0;  // its members' size, if not the tree's
  // A later name of the file at this rel, written before it (a hard link);
  // perm and content are that file's.
  std::string hardLink = {};
  // Its extended attributes; a later name's are its file's.
  Attrs attrs = {};
};
using Tree = std::vector<Entry>;

const std::string kPlist("<plist>\0\xff</plist>\n", 18);

// The tree as it lands on disk, in the order it is written: depth-first,
// siblings in byte order ("App.app" < "Empty" < "_under" < "profile").
const Tree& extractedTree() {
  static const Tree tree = {
      {"App.app", true, 0755, ""},
      {"App.app/Contents", true, 0755, ""},
      {"App.app/Contents/Info.plist", false, 0644, kPlist},
      {"App.app/Contents/MacOS", true, 0755, ""},
      {"App.app/Contents/MacOS/run", false, 0755, "#!/bin/sh\nexit 0\n"},
      {"Empty", true, 0777, ""},
      {"_under", false, 0600, ""},
      {"profile", false, 0777, "server=print.example\n"},
  };
  return tree;
}

// Many small files in a few directories, in the order they are written,
// with a file of `large` bytes, "b/f20big", among them when `large` is not
// 0.
Tree manySmallFiles(std::size_t large) {
  Tree tree;
  for (char d : std::string("abc")) {
    tree.push_back({std::string(1, d), true, 0755, ""});
    for (int i = 10; i < 30; ++i) {
      std::string rel = std::string(1, d) + "/f" + std::to_string(i);
      tree.push_back({rel, false, 0644,
                      testutil::TextOf(static_cast<std::size_t>(i * 7 % 41),
                                      static_cast<unsigned>(i + d))});
      if (d == 'b' && i == 20 && large != 0) {
        tree.push_back({rel + "big", false, 0600, testutil::TextOf(large, 7)});
      }
    }
  }
  return tree;
}

// manySmallFiles(large) with later names of two of its files (hard links):
// the large file's right after it and in another directory, and a small
// file's twice in a directory of its own that denies its owner writing.
Tree withHardLinks(std::size_t large) {
  Tree tree = manySmallFiles(large);
  const auto of = [&](const std::string& rel) {
    return *std::find_if(tree.begin(), tree.end(), [&](const Entry& e) { return e.rel == rel; });
  };
  const Entry big = of("b/f20big"), small = of("a/f11");
  tree.push_back({"b/f20big again", false, big.perm, big.content, 0, big.rel});
  tree.push_back({"c/also big", false, big.perm, big.content, 0, big.rel});
  tree.push_back({"c/ro", true, 0555, ""});
  tree.push_back({"c/ro/f11", false, small.perm, small.content, 0, small.rel});
  tree.push_back({"c/ro/f11 again", false, small.perm, small.content, 0, small.rel});
  std::sort(tree.begin(), tree.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return tree;
}

// `tree` with extended attributes on the directory "a", the file "a/f11"
// (values of any bytes, one empty) and the large file "b/f20big".
Tree withAttrs(Tree tree) {
  for (Entry& e : tree) {
    if (e.rel == "a") e.attrs = {{"user.dir", "a"}};
    if (e.rel == "a/f11") e.attrs = {{"user.empty", ""}, {"user.one", std::string("\0\x01\xff", 3)}};
    if (e.rel == "b/f20big") e.attrs = {{"user.big", std::string(4000, 'b')}};
  }
  return tree;
}

// The records of `tree` below the root "/res" (mode 0777), its files cut
// into members of `block` bytes (0: one member each) unless an entry
// says otherwise. Each directory's
// children are recorded in the reverse of the tree's order, so that the
// byte order of the extraction is the extraction's own doing.
const DirFile* rootOf(Records& r, const Tree& tree, std::size_t block = 0) {
  std::function<const DirFile*(const std::string&, mode_t)> dir =
      [&](const std::string& path, mode_t perm) {
        std::vector<const DirFile*> children;
        for (auto e = tree.rbegin(); e != tree.rend(); ++e) {
          std::string full = "/res/" + e->rel;
          if (full.rfind('/') != path.size() || !full.starts_with(path + "/")) continue;
          if (!e->hardLink.empty()) {
            children.push_back(r.HardLink(full, "/res/" + e->hardLink, e->perm,
                                          static_cast<std::int64_t>(e->content.size())));
            continue;
          }
          children.push_back(r.WithAttrs(e->isDir ? dir(full, e->perm)
                                                  : r.File(full, e->perm, e->content,
                                                           e->block != 0 ? e->block : block),
                                         e->attrs));
        }
        return r.Dir(path, perm, children);
      };
  return dir("/res", 0777);
}

// Checks that `dir` holds exactly `tree`, every entry of its kind, with its
// mode less `mask` and, for a file, its bytes; a hard link is one file with
// its first name, and every other file a file of its own.
void expectTree(const std::string& dir, const Tree& tree, mode_t mask) {
  std::vector<std::string> want;
  // Each file's first name by its device and inode, and the other way.
  std::map<std::pair<dev_t, ino_t>, std::string> firstOf;
  std::map<std::string, std::pair<dev_t, ino_t>> fileOf;
  for (const Entry& e : tree) {
    want.push_back(e.rel);
    std::string path = dir + "/" + e.rel;
    struct stat st;
    if (!e.isDir && ::lstat(path.c_str(), &st) == 0) {
      const std::string first = e.hardLink.empty() ? e.rel : e.hardLink;
      const auto f = firstOf.try_emplace({st.st_dev, st.st_ino}, first).first;
      EXPECT_EQ(f->second, first) << e.rel << " is the file of " << f->second;
      const auto i = fileOf.try_emplace(first, f->first).first;
      EXPECT_TRUE(i->second == f->first) << e.rel << " is not the file of " << first;
    }
    EXPECT_EQ(fsys::is_directory(fsys::symlink_status(path)), e.isDir) << e.rel;
    EXPECT_EQ(testutil::modeOf(path), e.perm & ~mask) << e.rel;
    if (!e.isDir) {
      const std::string got = testutil::slurp(path);
      EXPECT_TRUE(got == e.content) << e.rel << ": " << got.size() << " bytes, "
                                    << e.content.size() << " wanted";
    }
  }
  std::vector<std::string> got;
  for (const auto& d : fsys::recursive_directory_iterator(dir)) {
    got.push_back(d.path().lexically_relative(dir).string());
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The names in `dir`, sorted ("<none>" when it cannot be read).
std::vector<std::string> namesIn(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fsys::directory_iterator it(dir, ec); !ec && it != fsys::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {"<none>"};
  std::sort(names.begin(), names.end());
  return names;
}

// Options for a small case; the stop signals keep their actions.
ExtractOptions options(std::size_t threads, std::size_t piece, std::size_t openFiles) {
  return {.threads = threads, .piece = piece, .openFiles = openFiles, .catchSignals = false};
}

// What became of one extraction into a fresh directory.
struct Extraction {
  std::string dir;      // the extraction directory
  std::string outcome;  // Describe()'s line, or MakeTempDir's error
};

// Extracts `root` as the launcher does, into a fresh directory below
// `parent`; the result as text "<dir>\n<outcome>", for a child to report.
std::string extractBelow(const std::string& parent, const DirFile& root,
                         const ExtractOptions& o) {
  base::Result<sys::HeldDir> made = sys::MakeTempDir(parent, "kestrelbox");
  if (!made.ok()) return "\n" + made.err->Text();
  return made.value.path() + "\n" + Describe(Extract(root, made.value, o));
}

Extraction parseRun(const std::string& text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return {"", text};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// The text of a write failure for the file `path`.
std::string tooLarge(const std::string& path) {
  return "failed: error crating file '" + path + "', write " + path + ": " +
         std::strerror(EFBIG) + " ";
}

// Each tree lands byte- and mode-equal as the launcher's user writes it,
// under a mask that takes away others' writing (022) and one that takes
// away everyone's, the owner's included (0222), in an extraction directory
// that is exactly 0700 under both. Directories that deny their owner
// writing are filled before they get their modes. The same with every file
// longer than 1000 bytes carried as members of 1000 bytes with an index.
TEST_F(ExtractTest, WritesEachTreeAsItsUserWould) {
  struct Case {
    const char* name;
    Tree tree;
  };
  const Case cases[] = {
      {"bundle", extractedTree()},
      {"read-only",
       {
           {"App.app", true, 0555, ""},
           {"App.app/Contents", true, 0500, ""},
           {"App.app/Contents/Info.plist", false, 0444, kPlist},
           {"App.app/Contents/MacOS", true, 0555, ""},
           {"App.app/Contents/MacOS/run", false, 0500, "#!/bin/sh\nexit 0\n"},
           {"App.app/Contents/empty", false, 0400, ""},
           {"App.app/Shared", true, 0777, ""},
           {"App.app/Shared/notes", false, 0666, "notes"},
           {"key", false, 0400, "secret"},
       }},
      {"names",
       {
           {"a b", true, 0755, ""},
           {"a b/semi;colon", false, 0644, "1"},
           {"a b/quote\"d", false, 0644, "2"},
           {"a b/$HOME", false, 0644, "3"},
           {"a b/back\\slash", false, 0644, "4"},
           {"a b/it's", false, 0600, "5"},
           {"-n", false, 0644, "6"},
           {"${x};`echo` \"'\\", true, 0750, ""},
           {"${x};`echo` \"'\\/ *?[]", false, 0640, "7"},
           {"caf\xc3\xa9", false, 0644, "8"},
       }},
      {"many small files", manySmallFiles(0)},
      {"a file of many pieces among them", manySmallFiles(5000)},
  };
  const testutil::User user = testUser();
  for (const Case& c : cases) {
    for (std::size_t block : {0, 1000}) {
      Records r;
      const DirFile* root = rootOf(r, c.tree, block);
      for (mode_t mask : {mode_t{022}, mode_t{0222}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", umask 0" << std::oct << mask
                                          << (block ? ", in members" : ""));
        const std::string tmp = dirFor(std::string(c.name) + std::to_string(mask) +
                                           std::to_string(block),
                                       user, 0700);
        const Extraction got = parseRun(testutil::runAs(user, mask, [&] {
          return extractBelow(tmp, *root, {.catchSignals = false});
        }));
        ASSERT_EQ(got.outcome, "written");
        ASSERT_EQ(fsys::path(got.dir).parent_path(), tmp) << got.dir;
        EXPECT_EQ(testutil::modeOf(got.dir), 0700u);
        expectTree(got.dir, c.tree, mask);
      }
    }
  }
}

// Files of one piece, of many, streamed because they are larger than the
// piece and carry no index, and of members larger than the piece (decoded
// whole once their pieces are refused) all come out the same, whatever
// the number of threads and however few files may be open at once.
TEST_F(ExtractTest, WritesTheSameTreeWhateverTheOptions) {
  struct Encoding {
    const char* name;
    std::size_t block;  // 0: one member per file
    std::size_t piece;
  };
  const Encoding encodings[] = {
      {"every file one piece", 0, 1 << 20},
      {"many pieces", 256, 4096},
      {"streamed", 0, 64},
      {"members larger than the piece", 1000, 256},
  };
  Tree tree = manySmallFiles(20000);
  tree.insert(tree.begin() + 1, {"a/big", false, 0640, testutil::TextOf(7000, 3)});
  for (const Encoding& e : encodings) {
    Records r;
    const DirFile* root = rootOf(r, tree, e.block);
    for (std::size_t threads : {0, 1, 3}) {
      for (std::size_t openFiles : {1, 64}) {
        SCOPED_TRACE(::testing::Message() << e.name << ", " << threads << " threads, "
                                          << openFiles << " open files");
        const Extraction got = parseRun(extractBelow(dist_, *root, options(threads, e.piece, openFiles)));
        ASSERT_EQ(got.outcome, "written");
        EXPECT_EQ(testutil::modeOf(got.dir), 0700u);
        expectTree(got.dir, tree, 022);
      }
    }
  }
}

// A disk that reads, at the moment a later name of a file is made, what
// its first name then holds.
class LinkWatchingDisk : public Disk {
 public:
  base::Status MakeHardLinkAt(const sys::HeldDir& top, std::string_view from,
                              const sys::HeldDir& parent, std::string_view name,
                              const std::string& path) override {
    std::string held;
    const int fd = ::openat(top.fd(), std::string(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) held.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    seen[std::string(from)].push_back(std::move(held));
    return Disk::MakeHardLinkAt(top, from, parent, name, path);
  }
  // By the first name's path below the extraction directory, what it held
  // at each of its later names' making.
  std::map<std::string, std::vector<std::string>> seen;
};

// Later names of a file (hard links) are that one file, whatever the
// threads, the pieces and the files open at once, and each is made only
// once its first name is written whole: a file of 1 MiB, decoded on every
// thread, gets one right after it and one in another directory, a small
// file two in a directory that denies its owner writing.
TEST_F(ExtractTest, HardLinksAreTheFileWrittenWholeFirst) {
  const Tree tree = withHardLinks(1 << 20);
  const std::map<std::string, std::vector<std::string>> want = {
      {"a/f11", std::vector<std::string>(2, std::find_if(tree.begin(), tree.end(), [](const Entry& e) {
                                              return e.rel == "a/f11";
                                            })->content)},
      {"b/f20big", std::vector<std::string>(2, testutil::TextOf(1 << 20, 7))},
  };
  for (std::size_t block : {0, 4096}) {
    Records r;
    const DirFile* root = rootOf(r, tree, block);
    for (std::size_t threads : {0, 1, 3}) {
      for (std::size_t openFiles : {1, 64}) {
        SCOPED_TRACE(::testing::Message() << (block ? "in pieces, " : "streamed, ") << threads
                                          << " threads, " << openFiles << " open files");
        LinkWatchingDisk disk;
        ExtractOptions o = options(threads, 4096, openFiles);
        o.disk = &disk;
        const Extraction got = parseRun(extractBelow(dist_, *root, o));
        ASSERT_EQ(got.outcome, "written");
        expectTree(got.dir, tree, 022);
        EXPECT_TRUE(disk.seen == want) << "a first name not yet whole when linked to";
      }
    }
  }
}

// Extended attributes land on the entries made, values of any bytes
// whole (a NUL, none, 64 KiB), set before the entries get their modes: on
// a file and a directory whose modes deny their owner writing too, as a
// user whom permissions stop, under a mask that takes away others' writing
// and one that takes away everyone's. A later name of a file has its
// file's. On ramfs, which takes none, one line says so and the tree is
// written whole. On a private file system of the test's own.
TEST_F(ExtractTest, AttributesAreSetBeforeTheModes) {
  const std::string big(64 << 10, '\x5a');
  const Tree tree = {
      {"App.app", true, 0555, "", 0, "", {{"user.dir", "d"}}},
      {"App.app/ro", false, 0444, "read only", 0, "",
       {{"user.big", big}, {"user.bin", std::string("\0\x01\xff", 3)}, {"user.empty", ""}}},
      {"App.app/ro again", false, 0444, "read only", 0, "App.app/ro"},
      {"App.app/rw", false, 0644, "rw", 0, "", {{"user.x", "x"}}},
      {"plain", false, 0600, "plain"},
  };
  Records r;
  const DirFile* root = rootOf(r, tree);
  const testutil::User user = testUser();
  const std::string fs = at("fs");
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  const auto run = [&](const char* type, mode_t mask) {
    return runAs(user, mask, [&]() -> std::string {
      std::string said;
      ExtractOptions o = options(3, 4096, 64);
      o.log = [&](std::string_view line) { said += std::string(line) + "\n"; };
      const Extraction got = parseRun(extractBelow(fs, *root, o));
      std::string out = got.outcome + "\n" + std::regex_replace(said, std::regex(got.dir), "%s");
      for (const Entry& e : tree) {
        const std::string path = got.dir + "/" + e.rel;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(testutil::modeOf(path)));
        out += e.rel + " " + mode + ":";
        base::Result<std::vector<sys::Xattr>> read = sys::ReadXattrs(path);
        if (!read.ok()) return out + read.err->Text();
        for (const sys::Xattr& x : read.value) {
          out += " " + x.name + "=" + std::to_string(x.value.size());
          if (x.name == "user.big" && x.value != big) out += "(differs)";
          if (x.name == "user.bin" && x.value != std::string("\0\x01\xff", 3)) out += "(differs)";
        }
        out += "\n";
      }
      return out;
    }, [&] { return testutil::mountPrivate(fs, type, user); });
  };
  for (mode_t mask : {mode_t{022}, mode_t{0222}}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    const std::string got = run("tmpfs", mask);
    if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
    const bool noWriting = mask == 0222;
    EXPECT_EQ(got, "written\n"
                   "App.app 0555: user.dir=1\n"
                   "App.app/ro 0444: user.big=65536 user.bin=3 user.empty=0\n"
                   "App.app/ro again 0444: user.big=65536 user.bin=3 user.empty=0\n"
                   "App.app/rw " + std::string(noWriting ? "0444" : "0644") + ": user.x=1\n"
                   "plain " + (noWriting ? "0400" : "0600") + ":\n");
  }
  const std::string none = run("ramfs", 022);
  if (none.starts_with("skip: ")) GTEST_SKIP() << none.substr(6);
  EXPECT_EQ(none, "written\n"
                  "Not setting extended attributes, %s/App.app: its file system takes none\n"
                  "App.app 0555:\n"
                  "App.app/ro 0444:\n"
                  "App.app/ro again 0444:\n"
                  "App.app/rw 0644:\n"
                  "plain 0600:\n");
}

// A later name whose first name is not a file written before it (records
// written by hand) fails the extraction, and nothing is left.
TEST_F(ExtractTest, HardLinkToNoFileBeforeItUndoesTheTree) {
  const struct {
    const char* what;
    std::string first;
  } cases[] = {
      {"no record", "/res/missing"},
      {"a file after it", "/res/z"},
      {"a directory", "/res/d"},
      {"itself", "/res/b"},
      {"another later name", "/res/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    const DirFile* root = r.Dir("/res", 0777, {r.File("/res/a", 0644, "a"),
                                               r.HardLink("/res/b", c.first, 0644, 1),
                                               r.HardLink("/res/c", "/res/a", 0644, 1),
                                               r.Dir("/res/d", 0755, {}),
                                               r.File("/res/z", 0644, "z")});
    base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(held.ok());
    const std::string b = held.value.path() + "/b";
    EXPECT_EQ(Describe(Extract(*root, held.value, options(1, 4096, 64))),
              "failed: error crating file '" + b + "', link " + b + ": " + c.first +
                  " is not a file written before it ");
    EXPECT_EQ(namesIn(held.value.path()), std::vector<std::string>{});
  }
}

// A file whose text does not decode, wherever the damage lies, is
// reported with the sequential decoder's exact text, and nothing is left
// in the extraction directory. With two damaged files the first in
// writing order is reported, whichever is found first: a large file
// damaged at its end is found after a small one written later.
TEST_F(ExtractTest, DamageIsReportedAndUndoesTheTree) {
  struct Damage {
    const char* file;
    std::size_t member;
    bool atEnd = false;  // else 20 characters into the member
  };
  struct Case {
    const char* what;
    std::vector<Damage> damages;
    const char* reported;
    bool large = false;  // with "a/large", 1 MiB, written after "a/f29"
  };
  const std::string big = "/res/b/f20big";  // 20 members
  const Case cases[] = {
      {"the first member of many", {{"/res/b/f20big", 0}}, "/res/b/f20big"},
      {"a middle member", {{"/res/b/f20big", 9}}, "/res/b/f20big"},
      {"the last member", {{"/res/b/f20big", 19}}, "/res/b/f20big"},
      {"a file of one member", {{"/res/a/f15", 0}}, "/res/a/f15"},
      {"the last member of an earlier file and a later one",
       {{"/res/b/f20big", 19}, {"/res/c/f29", 0}}, "/res/b/f20big"},
      {"an earlier file and the first member of a later one",
       {{"/res/a/f29", 0}, {"/res/b/f20big", 0}}, "/res/a/f29"},
      {"the end of a large file and a small file after it",
       {{"/res/a/large", 0, true}, {"/res/c/f29", 0}}, "/res/a/large", true},
  };
  const ExtractOptions variants[] = {
      options(3, 4096, 64), options(1, 4096, 1), options(3, 64, 64)};
  for (const Case& c : cases) {
    Tree tree = manySmallFiles(5000);
    if (c.large) tree.push_back({"a/large", false, 0644, testutil::TextOf(1 << 20, 5)});
    Records r;
    const DirFile* root = rootOf(r, tree, 256);
    ASSERT_EQ(r.Text(big).members.size(), 20u);
    for (const Damage& d : c.damages) {
      testutil::Indexed& f = r.Text(d.file);
      damage(f, d.member, d.atEnd ? f.text.size() - 100 - f.members[d.member].TextAt : 20);
    }
    const std::string want = decodeError(r.Text(c.reported));
    ASSERT_NE(want, "<decodes>");
    for (const ExtractOptions& o : variants) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << o.threads << " threads, piece "
                                        << o.piece << ", " << o.openFiles << " open files");
      const Extraction got = parseRun(extractBelow(dist_, *root, o));
      EXPECT_EQ(got.outcome, "damaged: " + want);
      EXPECT_EQ(namesIn(got.dir), std::vector<std::string>{});
    }
  }
}

// A member index that does not match its text (the text intact): every
// piece it touches is refused, and the file is decoded whole from its
// start instead, coming out right.
TEST_F(ExtractTest, WrongIndexFallsBackToTheWholeText) {
  struct Case {
    const char* what;
    std::function<void(std::vector<records::Member>&)> change;
  };
  const Case cases[] = {
      {"a start one quantum late", [](auto& m) { m[3].TextAt += 4; }},
      {"a start one quantum early", [](auto& m) { m[7].TextAt -= 4; }},
      {"the first start moved", [](auto& m) { m[0].TextAt += 4; }},
      {"a drop off by one", [](auto& m) { m[5].Drop = (m[5].Drop + 1) % 3; }},
      {"a file offset off by one", [](auto& m) { m[2].FileAt += 1; }},
      {"the last member's file offset short", [](auto& m) { m.back().FileAt -= 10; }},
      {"starts swapped", [](auto& m) { std::swap(m[1].TextAt, m[2].TextAt); }},
  };
  const ExtractOptions variants[] = {options(3, 4096, 64), options(1, 4096, 1)};
  const Tree tree = manySmallFiles(5000);
  for (const Case& c : cases) {
    Records r;
    const DirFile* root = rootOf(r, tree, 256);
    c.change(r.Text("/res/b/f20big").members);
    for (const ExtractOptions& o : variants) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << o.threads << " threads");
      const Extraction got = parseRun(extractBelow(dist_, *root, o));
      ASSERT_EQ(got.outcome, "written");
      expectTree(got.dir, tree, 022);
    }
  }
}

// A file the file system refuses to write (here: larger than the process's
// file size limit, in a child) fails the extraction with the first such
// file in writing order, and nothing is left; a damaged file anywhere in
// the tree is reported instead, files after the write failure being
// checked all the same. The first in writing order is reported even when
// a later file fails first: a large file streamed, failing only after
// 4 MiB are decoded, before a file after it whose second member, written
// at once, lies past the limit.
TEST_F(ExtractTest, WriteFailureUndoesTheTree) {
  constexpr std::size_t kLarge = 4 << 20;
  struct Case {
    const char* what;
    std::size_t block;
    ExtractOptions o;
    const char* damaged;  // a file to damage, or null
    rlim_t limit = 1000;  // bytes a file may have
  };
  const Case cases[] = {
      {"in pieces", 256, options(3, 4096, 64), nullptr},
      {"in pieces, one file open at a time", 256, options(1, 4096, 1), nullptr},
      {"streamed", 0, options(3, 64, 64), nullptr},
      {"each file one piece", 0, options(3, 1 << 20, 64), nullptr},
      {"a damaged file after it", 256, options(3, 4096, 64), "/res/c/f12"},
      {"a damaged file after it, one thread", 0, options(1, 64, 1), "/res/c/zbig"},
      {"a later file failing first", 256, options(3, 4096, 64), nullptr, kLarge},
  };
  const testutil::User user = testUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two files over the limit: b/f20big (or a/large) is the first written.
    Tree tree = manySmallFiles(5000);
    std::string first = "/b/f20big";
    if (c.limit == kLarge) {
      first = "/a/large";
      tree.push_back({"a/large", false, 0644, testutil::TextOf(kLarge + 1000, 3), 1 << 30});
      tree.push_back({"c/zbig", false, 0644, testutil::TextOf(kLarge + 1000, 11), kLarge});
    } else {
      tree.push_back({"c/zbig", false, 0644, testutil::TextOf(3000, 11)});
    }
    Records r;
    const DirFile* root = rootOf(r, tree, c.block);
    std::string want;
    if (c.damaged != nullptr) {
      damage(r.Text(c.damaged), 0, 20);
      want = "damaged: " + decodeError(r.Text(c.damaged));
    }
    const std::string tmp = dirFor("fsize" + std::to_string(&c - cases), user, 0700);
    const Extraction got = parseRun(testutil::runAs(user, 022, [&]() -> std::string {
      if (!testutil::limitFileSize(c.limit)) return "setrlimit";
      return extractBelow(tmp, *root, c.o);
    }));
    if (c.damaged == nullptr) want = tooLarge(got.dir + first);
    EXPECT_EQ(got.outcome, want);
    EXPECT_EQ(namesIn(got.dir), std::vector<std::string>{});
  }
}

// An entry that cannot be made (a name that the extraction directory
// already holds, or one that is no single path element) fails the
// extraction, whatever stands there: nothing is overwritten, entered,
// followed or removed but what this extraction made, and all of that is.
TEST_F(ExtractTest, EntryThatCannotBeMadeUndoesTheTree) {
  enum Blocker { kNone, kTwin, kDir, kFile, kLink, kOddName };
  struct Case {
    std::string blocked;  // an entry of extractedTree(), or an odd name
    Blocker blocker;
    std::string want;     // "%s" standing for the extraction dir
  };
  const std::string eexist = std::strerror(EEXIST);
  const std::string einval = std::strerror(EINVAL);
  const Case cases[] = {
      {"App.app/Contents/Info.plist", kTwin,
       "error crating file '%s/App.app/Contents/Info.plist', open "
       "%s/App.app/Contents/Info.plist: " + eexist + " "},
      {"App.app", kFile,
       "error crating dir '%s/App.app', mkdir %s/App.app: " + eexist + " "},
      {"Empty", kDir,
       "error crating dir '%s/Empty', mkdir %s/Empty: " + eexist + " "},
      {"Empty", kLink,
       "error crating dir '%s/Empty', mkdir %s/Empty: " + eexist + " "},
      {"_under", kLink,
       "error crating file '%s/_under', open %s/_under: " + eexist + " "},
      {"profile", kFile,
       "error crating file '%s/profile', open %s/profile: " + eexist + " "},
      {"a/b", kOddName, "error crating file '%s/a/b', open %s/a/b: " + einval + " "},
      // Joined to the extraction directory's path, ".." names the directory
      // above it.
      {"..", kOddName, "error crating dir '" + dist_ + "', mkdir " + dist_ + ": " + einval + " "},
  };
  const std::string outside = at("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/f") << "outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked + " blocked by " + "-tdflo"[c.blocker]);
    base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(held.ok());
    const std::string dist = held.value.path();
    const std::string blocker = dist + "/" + c.blocked;
    Records r;
    Tree tree = extractedTree();
    const DirFile* root = nullptr;
    if (c.blocker == kTwin) {
      tree.push_back(*std::find_if(tree.begin(), tree.end(),
                                   [&](const Entry& e) { return e.rel == c.blocked; }));
    } else if (c.blocker == kDir) {
      ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    } else if (c.blocker == kFile) {
      std::ofstream(blocker) << "in the way";
    } else if (c.blocker == kLink) {
      fsys::create_symlink(c.blocked == "Empty" ? outside : outside + "/f", blocker);
    }
    if (c.blocker == kOddName) {
      // Among the top entries, in its place in the order.
      const DirFile* top = rootOf(r, tree);
      std::vector<const DirFile*> children;
      for (const DirFile& child : top->Files) children.push_back(&child);
      const DirFile* odd = c.blocked == ".." ? r.Dir("/res/x", 0755, {})
                                             : r.File("/res/x", 0644, "odd");
      children.push_back(r.Named(odd, c.blocked));
      root = r.Dir("/res", 0777, children);
    } else {
      root = rootOf(r, tree);
    }

    const Extracted x = Extract(*root, held.value, options(3, 4096, 64));
    EXPECT_EQ(Describe(x), "failed: " + std::regex_replace(c.want, std::regex("%s"), dist));

    // The blocker, and what a link leads to, are as they were, and they are
    // all that is left.
    std::vector<std::string> left;
    if (c.blocker != kTwin && c.blocker != kOddName) left.push_back(c.blocked);
    EXPECT_EQ(namesIn(dist), left);
    if (c.blocker == kFile) { EXPECT_EQ(testutil::slurp(blocker), "in the way"); }
    if (c.blocker == kDir) {
      EXPECT_EQ(namesIn(blocker), std::vector<std::string>{});
      EXPECT_EQ(testutil::modeOf(blocker), 0755u);
    }
    if (c.blocker == kLink) { EXPECT_TRUE(fsys::is_symlink(blocker)); }
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"f"});
    EXPECT_EQ(testutil::slurp(outside + "/f"), "outside");
    EXPECT_EQ(testutil::modeOf(outside), 0755u);
  }
}

// Directories that deny their owner writing, with files in them, are
// taken back as well when a failure comes after they got their modes; as
// a user whom permissions stop.
TEST_F(ExtractTest, UndoesReadOnlyDirectories) {
  struct Case {
    const char* what;
    bool twin;  // else "zz" is damaged
    const char* want;
  };
  const Case cases[] = {
      {"a name twice after them", true, "failed: "},
      {"a damaged file after them", false, "damaged: "},
  };
  const Tree tree = {
      {"a", true, 0555, ""},
      {"a/b", true, 0500, ""},
      {"a/b/f", false, 0400, "f"},
      {"a/b/g", true, 0500, ""},
      {"a/b/g/h", false, 0444, "h"},
      {"a/c", false, 0444, "c"},
      {"d", true, 0500, ""},
      {"d/e", false, 0600, "e"},
      {"zz", false, 0644, "last"},
  };
  const testutil::User user = testUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t = tree;
    if (c.twin) t.push_back(t.back());
    Records r;
    const DirFile* root = rootOf(r, t);
    if (!c.twin) damage(r.Text("/res/zz"), 0, 20);
    const std::string tmp = dirFor(std::string("ro") + (c.twin ? "1" : "2"), user, 0700);
    const Extraction got = parseRun(testutil::runAs(user, 022, [&] {
      // One thread, so that the directories are finished before "zz" is
      // decoded.
      return extractBelow(tmp, *root, options(1, 4096, 1));
    }));
    EXPECT_TRUE(got.outcome.starts_with(c.want)) << got.outcome;
    EXPECT_EQ(namesIn(got.dir), std::vector<std::string>{});
  }
}

// A stop signal while the tree is written stops the extraction at once
// (sent once every entry is made, while the creating thread waits for the
// files to be written) and takes back what it made; the signal is told,
// and it stays held back until the caller's scope closes: a second one
// after the roll-back is remembered, and the process ends by the first.
// In a child process (a death test), where CatchStopSignals is called.
TEST_F(ExtractTest, StopSignalUndoesTheTree) {
  Tree tree;
  for (int d = 0; d < 20; ++d) {
    tree.push_back({"d" + std::to_string(d), true, 0755, ""});
    for (int f = 0; f < 200; ++f) {
      tree.push_back({"d" + std::to_string(d) + "/f" + std::to_string(f), false, 0644,
                      testutil::TextOf(100, static_cast<unsigned>(d * 1000 + f))});
    }
  }
  Records r;
  const DirFile* root = rootOf(r, tree);
  static int sent = 0;
  // Tells the hook, through a pipe, that the signal was passed on.
  static int noted[2] = {-1, -1};
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(sys::SignalName(sig));
    sent = sig;
    const auto statement = [&]{
          const struct rlimit noCore = {0, 0};
          ::setrlimit(RLIMIT_CORE, &noCore);
          if (sys::CatchStopSignals()) std::_Exit(2);
          if (::pipe(noted) != 0) std::_Exit(2);
          auto tell = [](const sys::CaughtSignal&) { [[maybe_unused]] ssize_t n = ::write(noted[1], "", 1); };
          sys::StopScope hold(tell);
          base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
          if (!held.ok()) std::_Exit(2);
          const std::string dir = held.value.path();
          pause::hook = [](const char* moment) {
            if (std::string_view(moment) != "entries made") return;
            ::kill(::getpid(), sent);
            // Once it has reached the extraction (whose listener comes
            // first, its scope being the later one).
            char c;
            [[maybe_unused]] ssize_t n = ::read(noted[0], &c, 1);
          };
          ExtractOptions o = options(2, 4096, 64);
          o.catchSignals = true;
          const Extracted x = Extract(*root, held.value, o);
          pause::hook = nullptr;
          ::kill(::getpid(), SIGTERM);
          std::fprintf(stderr, "%s, %s; first %d\n", Describe(x).c_str(),
                       fsys::is_empty(dir) ? "empty" : "not empty", sys::FirstStopSignal().number);
          fsys::remove(dir);
        };
    EXPECT_EXIT(statement(),
        ::testing::KilledBySignal(sig),
        "stopped by signal " + std::to_string(sig) + ", empty; first " + std::to_string(sig));
  }
}

// Memory for the decoding buffers that cannot be had (a limit on the
// child's address space) ends the extraction as kNoMemory, with nothing
// left and no crash; memory for fewer buffers than threads is enough.
TEST_F(ExtractTest, RunsOutOfMemoryCleanly) {
  if (testutil::kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
  }
  struct Case {
    const char* what;
    std::size_t piece;
    std::size_t threads;
    std::size_t rooms;  // how many rooms' bytes the limit leaves room for
    const char* want;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const Case cases[] = {
      {"no room for one buffer", 1024 * kMiB, 1, 0, "no memory"},
      {"room for one buffer of four", 32 * kMiB, 3, 1, "written"},
      // Every buffer, but no room for the stream that decodes a file whose
      // piece was refused: it runs out on whichever thread takes it.
      {"no room to decode a file again", 64 * kMiB, 3, 4, "no memory"},
  };
  const Tree tree = manySmallFiles(5000);
  Records r;
  const DirFile* root = rootOf(r, tree, 1000);
  // A wrong index: the file is decoded again from its start, as a stream.
  r.Text("/res/b/f20big").members[3].TextAt += 4;
  const testutil::User self{::geteuid(), ::getegid()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = testutil::runAs(self, 022, [&]() -> std::string {
      base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
      if (!held.ok()) return held.err->Text();
      // What the child maps already, and some room to work in.
      std::ifstream statm("/proc/self/statm");
      std::size_t pages = 0;
      if (!(statm >> pages)) return "no /proc/self/statm";
      const std::size_t room = extract::PieceRoomBytes(c.piece);
      // Each buffer is mapped in whole large pages, with one more to align
      // it; beyond the buffers, room for small allocations only.
      const std::size_t mapped = (room + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB) + 2 * kMiB;
      const rlim_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) +
                           c.rooms * mapped + (c.rooms < 4 ? room / 2 : 0) + 16 * kMiB;
      const struct rlimit lim = {limit, limit};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) return "setrlimit";
      // An emulator (qemu-user) takes the call and applies no limit.
      if (void* big = ::mmap(nullptr, limit, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          big != MAP_FAILED) {
        ::munmap(big, limit);
        return "unsupported: the address-space limit does not bind here";
      }
      const Extracted x = Extract(*root, held.value, options(c.threads, c.piece, 64));
      return Describe(x) + (fsys::is_empty(held.value.path()) ? ", empty" : ", not empty");
    });
    if (got.starts_with("unsupported")) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.want + std::string(c.want == std::string("no memory") ? ", empty" : ", not empty"));
  }
}

// Threads that cannot be started leave their share to the ones that did,
// down to the calling thread alone: here no thread can be started at all
// (a limit of one process for the user, the child itself).
TEST_F(ExtractTest, GoesOnWithTheThreadsThereAre) {
  const Tree tree = manySmallFiles(5000);
  Records r;
  const DirFile* root = rootOf(r, tree, 1000);
  const testutil::User user = testUser();
  if (user.uid == 0) GTEST_SKIP() << "no user whom a process limit binds";
  const std::string tmp = dirFor("threads", user, 0700);
  const std::string got = testutil::runAs(user, 022, [&]() -> std::string {
    const struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return "setrlimit";
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; },
                         nullptr) == 0) {
      ::pthread_join(t, nullptr);
      return "unsupported: a thread can still be started under the limit";
    }
    base::Result<sys::HeldDir> held = sys::MakeTempDir(tmp, "kestrelbox");
    if (!held.ok()) return held.err->Text();
    const Extracted x = Extract(*root, held.value, options(3, 1000, 64));
    return Describe(x) + " " + held.value.path();
  });
  // Under an emulator (qemu-user) the limit may not bind the guest.
  if (got.starts_with("unsupported")) GTEST_SKIP() << got;
  ASSERT_TRUE(got.starts_with("written ")) << got;
  expectTree(got.substr(8), tree, 022);
}

// A link record is written as a link with the same target, in its place
// in the order, whatever it leads to (here a file written after it); a
// name the extraction already made stops it in the form every other
// collision takes, and takes the tree back: links are removed as links.
TEST_F(ExtractTest, WritesLinksAsLinks) {
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "the link twice" : "each once");
    Records r;
    const DirFile* f = r.File("/res/A/f", 0644, "bytes");
    const DirFile* current = r.Link("/res/Current", "A");
    std::vector<const DirFile*> top = {r.Link("/res/0", "Current/f"), current,
                                       r.Dir("/res/A", 0755, {f})};
    if (twin) top.push_back(current);
    base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(held.ok());
    const std::string dist = held.value.path();

    const Extracted x = Extract(*r.Dir("/res", 0755, top), held.value, options(3, 4096, 64));
    if (twin) {
      EXPECT_EQ(Describe(x), "failed: error crating file '" + dist + "/Current', symlink " +
                                 dist + "/Current: " + std::strerror(EEXIST) + " ");
      EXPECT_EQ(namesIn(dist), std::vector<std::string>{});
    } else {
      ASSERT_EQ(Describe(x), "written");
      EXPECT_EQ(fsys::read_symlink(dist + "/0"), "Current/f");
      EXPECT_EQ(fsys::read_symlink(dist + "/Current"), "A");
      EXPECT_EQ(testutil::slurp(dist + "/0"), "bytes");
    }
  }
}

// Another user able to write to the temporary directory (open to all,
// without the sticky bit) renames the fresh directory and puts a directory
// of their own, or a link to it, in its place before the tree is written.
// Not a byte goes there: the whole tree lands in ours, wherever it now is,
// and its path is seen no longer to name it.
TEST_F(ExtractTest, WritesIntoTheHeldDirectoryWhateverBecomesOfItsPath) {
  const std::string tmp = at("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
  const testutil::User other = testUser();
  Records r;
  const DirFile* root = rootOf(r, extractedTree());
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "a directory in its place");
    base::Result<sys::HeldDir> held = sys::MakeTempDir(tmp, "kestrelbox");
    ASSERT_TRUE(held.ok()) << held.err->Text();
    const std::string path = held.value.path();
    ASSERT_FALSE(held.value.StillAt());
    const std::string moved = path + ".moved";
    const std::string theirs = path + ".theirs";
    std::string swapped = testutil::runAs(other, 022, [&]() -> std::string {
      if (::rename(path.c_str(), moved.c_str()) != 0) return "rename";
      if (::mkdir(theirs.c_str(), 0777) != 0) return "mkdir";
      int fd = ::open((theirs + "/profile").c_str(), O_WRONLY | O_CREAT, 0666);
      if (fd < 0) return "open";
      ::close(fd);
      if (link ? ::symlink(theirs.c_str(), path.c_str())
               : ::rename(theirs.c_str(), path.c_str())) {
        return "swap";
      }
      return "";
    });
    ASSERT_EQ(swapped, "") << std::strerror(errno);

    ASSERT_EQ(Describe(Extract(*root, held.value, options(3, 4096, 64))), "written");
    expectTree(moved, extractedTree(), 022);
    const std::string planted = link ? theirs : path;
    EXPECT_EQ(namesIn(planted), std::vector<std::string>{"profile"});
    EXPECT_EQ(testutil::slurp(planted + "/profile"), "");

    base::Status still = held.value.StillAt();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->Text(), "lstat " + path + ": not the directory held open");
  }
}

// A root record that is not a directory has no children to write.
TEST_F(ExtractTest, RefusesARootThatIsNoDirectory) {
  Records r;
  base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
  ASSERT_TRUE(held.ok());
  const Extracted x =
      Extract(*r.File("/res/profile", 0644, "x"), held.value, options(1, 4096, 64));
  EXPECT_EQ(Describe(x), "failed: error reading dir '/res/profile', not a directory");
  EXPECT_TRUE(fsys::is_empty(held.value.path()));
}

// A disk whose calls fail where a test says: each fault names a call, the
// entry it is made for (its path below the extraction directory) and which
// of its calls for that entry goes wrong (1: the first), and how; every
// other call is the system's, but for extended attributes, which are only
// said to be set (the cases hold on a file system that takes none). Safe
// for the extraction's threads.
class FaultyDisk : public Disk {
 public:
  enum class Call {
    kMkdir, kOpenDir, kCreate, kChmod, kWrite, kTruncate, kClose, kHardLink, kXattr, kTime
  };
  enum class How {
    kError,        // fails with `err`
    kShort,        // pwrite writes half of what it is given (at least 1 byte)
    kNothing,      // pwrite writes nothing and returns 0
    kInterrupted,  // fails with EINTR (close: after closing, as Linux does)
    kNotSupported,  // an attribute the file system does not take (ENOTSUP)
  };
  struct Fault {
    Call call;
    std::string rel;
    int nth = 1;
    How how = How::kError;
    int err = EIO;
  };

  FaultyDisk(std::string top, std::vector<Fault> faults)
      : top_(std::move(top)), faults_(std::move(faults)) {}

  // How many faults were put in.
  int fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // How many calls of `call` were made, for every entry.
  int made(Call call) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [key, count] : calls_) n += key.first == call ? count : 0;
    return n;
  }

  base::Result<sys::HeldDir> MakeDirAt(const sys::HeldDir& parent, std::string_view name,
                                  const std::string& path, bool* made) override {
    if (const Fault* f = next(Call::kMkdir, path)) {
      *made = false;
      return {{}, base::SysError("mkdir", path, f->err)};
    }
    base::Result<sys::HeldDir> dir = Disk::MakeDirAt(parent, name, path, made);
    // Made, then not to be opened: the caller is to take it back.
    if (const Fault* f = dir.ok() ? next(Call::kOpenDir, path) : nullptr) {
      return {{}, base::SysError("open", path, f->err)};
    }
    return dir;
  }
  base::Status ChmodDir(const sys::HeldDir& dir, records::FileMode perm) override {
    if (const Fault* f = next(Call::kChmod, dir.path())) {
      return base::SysError("chmod", dir.path(), f->err);
    }
    return Disk::ChmodDir(dir, perm);
  }
  base::Result<sys::UniqueFd> CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                      const std::string& path,
                                      records::FileMode perm) override {
    if (const Fault* f = next(Call::kCreate, path)) {
      return {{}, base::SysError("open", path, f->err)};
    }
    base::Result<sys::UniqueFd> fd = Disk::CreateFileAt(parent, name, path, perm);
    if (fd.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      paths_[fd.value.get()] = path;
    }
    return fd;
  }
  base::Status MakeHardLinkAt(const sys::HeldDir& top, std::string_view from,
                              const sys::HeldDir& parent, std::string_view name,
                              const std::string& path) override {
    if (const Fault* f = next(Call::kHardLink, path)) return base::SysError("link", path, f->err);
    return Disk::MakeHardLinkAt(top, from, parent, name, path);
  }
  base::Result<bool> SetXattr(int, const std::string& path, const records::Xattr& x) override {
    const Fault* f = next(Call::kXattr, path);
    if (f == nullptr) return {true, std::nullopt};
    if (f->how == How::kNotSupported) return {false, std::nullopt};
    return {false, base::SysError("setxattr", path + ": " + std::string(x.Name), f->err)};
  }
  base::Status SetFileTime(int fd, const std::string& path, std::int64_t seconds) override {
    if (const Fault* f = next(Call::kTime, path)) return base::SysError("utimes", path, f->err);
    return Disk::SetFileTime(fd, path, seconds);
  }
  base::Status SetDirTime(const sys::HeldDir& dir, std::int64_t seconds) override {
    if (const Fault* f = next(Call::kTime, dir.path())) {
      return base::SysError("utimes", dir.path(), f->err);
    }
    return Disk::SetDirTime(dir, seconds);
  }
  base::Status SetLinkTime(const sys::HeldDir& parent, std::string_view name,
                           const std::string& path, std::int64_t seconds) override {
    if (const Fault* f = next(Call::kTime, path)) return base::SysError("utimes", path, f->err);
    return Disk::SetLinkTime(parent, name, path, seconds);
  }
  ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    if (const Fault* f = next(Call::kWrite, pathOf(fd))) {
      switch (f->how) {
        case How::kShort:
          return Disk::Pwrite(fd, data, std::max<std::size_t>(size / 2, 1), offset);
        case How::kNothing:
          return 0;
        case How::kInterrupted:
          errno = EINTR;
          return -1;
        case How::kError:
        case How::kNotSupported:
          break;
      }
      errno = f->err;
      return -1;
    }
    return Disk::Pwrite(fd, data, size, offset);
  }
  int Ftruncate(int fd, off_t size) override {
    if (const Fault* f = next(Call::kTruncate, pathOf(fd))) {
      errno = f->how == How::kInterrupted ? EINTR : f->err;
      return -1;
    }
    return Disk::Ftruncate(fd, size);
  }
  int Close(int fd) override {
    std::string path;
    {
      // Forgotten before the descriptor is free to be given out again.
      std::lock_guard<std::mutex> lock(mu_);
      path = paths_[fd];
      paths_.erase(fd);
    }
    const Fault* f = next(Call::kClose, path);
    const int rc = Disk::Close(fd);
    if (f == nullptr) return rc;
    errno = f->how == How::kInterrupted ? EINTR : f->err;
    return -1;
  }

 private:
  std::string pathOf(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_[fd];
  }
  // The fault for this call for `path`, if one is due.
  const Fault* next(Call call, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string rel = path.starts_with(top_ + "/") ? path.substr(top_.size() + 1) : path;
    const int n = ++calls_[{call, rel}];
    for (const Fault& f : faults_) {
      if (f.call == call && f.rel == rel && f.nth == n) {
        ++fired_;
        return &f;
      }
    }
    return nullptr;
  }

  const std::string top_;
  const std::vector<Fault> faults_;
  mutable std::mutex mu_;
  std::map<std::pair<Call, std::string>, int> calls_;
  std::map<int, std::string> paths_;
  int fired_ = 0;
};

// Each call of the disk failing, as any user: the extraction fails with
// the first failure in writing order, in its exact text, and takes back
// everything it made, a directory made but not opened included; a
// damaged file is reported instead. A write cut short goes on where it
// stopped, and a write, truncation or close interrupted is made again (or
// taken as done), the tree coming out whole. For every thread count, in
// pieces and streamed.
TEST_F(ExtractTest, EachDiskCallFailingUndoesTheTree) {
  using F = FaultyDisk;
  const auto text = [](int err) { return std::string(std::strerror(err)); };
  struct Case {
    const char* what;
    std::vector<F::Fault> faults;
    // "%s" standing for the extraction directory; "written" when the tree
    // is to come out whole.
    std::string want;
    const char* damaged = nullptr;  // a file to damage, or null
  };
  const Case cases[] = {
      {"the first write of a file",
       {{F::Call::kWrite, "a/f15", 1, F::How::kError, ENOSPC}},
       "failed: error crating file '%s/a/f15', write %s/a/f15: " + text(ENOSPC) + " "},
      {"the third write of a file of many pieces",
       {{F::Call::kWrite, "b/f20big", 3}},
       "failed: error crating file '%s/b/f20big', write %s/b/f20big: " + text(EIO) + " "},
      {"a later file failing as well",
       {{F::Call::kWrite, "b/f20big", 3}, {F::Call::kWrite, "c/f29", 1}},
       "failed: error crating file '%s/b/f20big', write %s/b/f20big: " + text(EIO) + " "},
      {"a write that takes nothing",
       {{F::Call::kWrite, "b/f20big", 2, F::How::kNothing}},
       "failed: error crating file '%s/b/f20big', write %s/b/f20big: short write "},
      {"a damaged file after a failed write",
       {{F::Call::kWrite, "a/f15", 1}},
       "damaged: ", "/res/c/f12"},
      {"a close",
       {{F::Call::kClose, "b/f11", 1, F::How::kError, EIO}},
       "failed: error crating file '%s/b/f11', close %s/b/f11: " + text(EIO) + " "},
      {"a file's creation",
       {{F::Call::kCreate, "b/f20big", 1, F::How::kError, EMFILE}},
       "failed: error crating file '%s/b/f20big', open %s/b/f20big: " + text(EMFILE) + " "},
      {"a directory's mkdir",
       {{F::Call::kMkdir, "c", 1, F::How::kError, EACCES}},
       "failed: error crating dir '%s/c', mkdir %s/c: " + text(EACCES) + " "},
      {"a directory made and not opened",
       {{F::Call::kOpenDir, "b", 1, F::How::kError, EMFILE}},
       "failed: error crating dir '%s/b', open %s/b: " + text(EMFILE) + " "},
      {"a directory's permissions",
       {{F::Call::kChmod, "a", 1, F::How::kError, EPERM}},
       "failed: error crating dir '%s/a', chmod %s/a: " + text(EPERM) + " "},
      {"a hard link, after another was made",
       {{F::Call::kHardLink, "c/also big", 1, F::How::kError, EMLINK}},
       "failed: error crating file '%s/c/also big', link %s/c/also big: " + text(EMLINK) + " "},
      {"a hard link's first name's write",
       {{F::Call::kWrite, "a/f11", 1, F::How::kError, ENOSPC}},
       "failed: error crating file '%s/a/f11', write %s/a/f11: " + text(ENOSPC) + " "},
      {"a file's second extended attribute",
       {{F::Call::kXattr, "a/f11", 2, F::How::kError, E2BIG}},
       "failed: error crating file '%s/a/f11', setxattr %s/a/f11: user.one: " + text(E2BIG) + " "},
      {"a directory's extended attribute",
       {{F::Call::kXattr, "a", 1, F::How::kError, ENOSPC}},
       "failed: error crating dir '%s/a', setxattr %s/a: user.dir: " + text(ENOSPC) + " "},
      {"a file system that takes no extended attributes",
       {{F::Call::kXattr, "a", 1, F::How::kNotSupported}},
       "written"},
      {"writes cut short",
       {{F::Call::kWrite, "b/f20big", 1, F::How::kShort},
        {F::Call::kWrite, "b/f20big", 2, F::How::kShort},
        {F::Call::kWrite, "a/f10", 1, F::How::kShort}},
       "written"},
      {"a write interrupted",
       {{F::Call::kWrite, "b/f20big", 2, F::How::kInterrupted},
        {F::Call::kWrite, "c/f12", 1, F::How::kInterrupted}},
       "written"},
      {"a close interrupted",
       {{F::Call::kClose, "b/f20big", 1, F::How::kInterrupted}},
       "written"},
  };
  const ExtractOptions variants[] = {options(3, 4096, 64), options(1, 4096, 1),
                                     options(0, 4096, 64)};
  const Tree tree = withAttrs(withHardLinks(5000));
  for (const Case& c : cases) {
    for (std::size_t block : {0, 256}) {
      Records r;
      const DirFile* root = rootOf(r, tree, block);
      std::string want = c.want;
      if (c.damaged != nullptr) {
        damage(r.Text(c.damaged), 0, 20);
        want += decodeError(r.Text(c.damaged));
      }
      for (ExtractOptions o : variants) {
        SCOPED_TRACE(::testing::Message() << c.what << (block ? ", in pieces, " : ", streamed, ")
                                          << o.threads << " threads");
        base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
        ASSERT_TRUE(held.ok());
        const std::string dist = held.value.path();
        FaultyDisk disk(dist, c.faults);
        o.disk = &disk;
        std::vector<std::string> lines;
        o.log = [&](std::string_view line) { lines.emplace_back(line); };
        // Streamed: one member per file, decoded in chunks of 64 bytes.
        if (block == 0) o.piece = 64;
        const std::string got = Describe(Extract(*root, held.value, o));
        // With threads the damage may be found before the failing write is
        // reached, which then never comes: the damage is reported either way.
        if (c.damaged == nullptr || o.threads == 1) {
          EXPECT_GE(disk.fired(), 1);
        }
        // Said once, and no attribute tried again.
        const bool none = c.faults[0].how == F::How::kNotSupported;
        EXPECT_EQ(lines, none ? std::vector<std::string>{"Not setting extended attributes, " + dist +
                                                         "/a: its file system takes none"}
                              : std::vector<std::string>{});
        if (got == "written") {
          EXPECT_EQ(disk.made(F::Call::kXattr), none ? 1 : 4) << "attributes tried";
        }
        if (want == "written") {
          EXPECT_EQ(got, "written");
          if (got == "written") expectTree(dist, tree, 022);
        } else {
          EXPECT_EQ(got, std::regex_replace(want, std::regex("%s"), dist));
          EXPECT_EQ(namesIn(dist), std::vector<std::string>{});
        }
        fsys::remove_all(dist);
      }
    }
  }
}

// A tree with a time of its own on every entry, the root's among them: a
// file of many pieces in a directory its owner may not write to, inside
// another beside a link, an empty file, a file of zeros (left holes, its
// length set last) and an empty directory.
const DirFile* timedTree(Records& r) {
  const DirFile* big = r.Timed(r.File("/res/a/b/big", 0644, testutil::TextOf(5000, 3), 256), 1004);
  return r.Timed(
      r.Dir("/res", 0755,
            {r.Timed(r.Dir("/res/a", 0755,
                           {r.Timed(r.Dir("/res/a/b", 0555, {big}), 1003),
                            r.Timed(r.Link("/res/a/l", "b/big"), 1005)}),
                     1002),
             r.Timed(r.File("/res/empty", 0600, ""), 1006),
             r.Timed(r.Dir("/res/e", 0700, {}), 1007),
             r.Timed(r.File("/res/zeros", 0644, std::string(3000, '\0'), 256), 1008)}),
      1001);
}

// With keepTimes every entry but the root gets its record's modification
// time, a link its own (not its target's), a directory once everything in
// it is made, a file once its last piece is written, whichever thread
// writes it, in pieces or streamed; the access times are left as they were
// (the time each entry was written). Without it every entry keeps the time
// it was written at.
TEST_F(ExtractTest, KeepsTimesOnlyWhenAsked) {
  const std::map<std::string, std::int64_t> want = {
      {"a", 1002}, {"a/b", 1003}, {"a/b/big", 1004}, {"a/l", 1005}, {"empty", 1006}, {"e", 1007},
      {"zeros", 1008},
  };
  struct Variant {
    const char* what;
    ExtractOptions options;
  } variants[] = {
      {"in pieces, 3 threads", options(3, 256, 64)},
      {"streamed, one file open", options(1, 64, 1)},
      {"on the calling thread", options(0, 4096, 64)},
  };
  Records r;
  const DirFile* root = timedTree(r);
  for (bool keep : {false, true}) {
    for (Variant v : variants) {
      SCOPED_TRACE(::testing::Message() << v.what << (keep ? ", times kept" : ""));
      const std::int64_t before = ::time(nullptr) - 1;
      base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
      ASSERT_TRUE(held.ok());
      const std::string dist = held.value.path();
      v.options.keepTimes = keep;
      ASSERT_EQ(Describe(Extract(*root, held.value, v.options)), "written");
      EXPECT_EQ(testutil::slurp(dist + "/a/l"), testutil::TextOf(5000, 3));
      for (const auto& [rel, t] : want) {
        struct stat st;
        ASSERT_EQ(::lstat((dist + "/" + rel).c_str(), &st), 0) << rel;
        if (keep) {
          EXPECT_EQ(st.st_mtime, t) << rel;
        } else {
          EXPECT_GE(st.st_mtime, before) << rel;
        }
        EXPECT_GE(st.st_atime, before) << rel;
      }
      struct stat top;
      ASSERT_EQ(::stat(dist.c_str(), &top), 0);
      EXPECT_GE(top.st_mtime, before);
      fsys::permissions(dist + "/a/b", fsys::perms::owner_all);
      fsys::remove_all(dist);
    }
  }
}

// With keepTimes, later names of a file and extended attributes keep the
// times right: a later name made in a directory (linkat) before that
// directory gets its time, the file's time left as its first name set it
// (a file of zeros, left holes, linked as it is), attributes set before any
// time; the cache's check with times finds the tree whole. On a private
// tmpfs, which takes user. attributes.
TEST_F(ExtractTest, KeepsTimesWithHardLinksAndAttributes) {
  Records r;
  const std::string zeros(3000, '\0');
  const DirFile* root = r.Timed(
      r.Dir("/res", 0755,
            {r.Timed(r.Dir("/res/a", 0755,
                           {r.Timed(r.WithAttrs(r.File("/res/a/big", 0644,
                                                       testutil::TextOf(5000, 3), 256),
                                                {{"user.f", "file"}}),
                                    1003),
                            r.Timed(r.File("/res/a/zeros", 0644, zeros, 256), 1004)}),
                     1002),
             r.Timed(r.WithAttrs(r.Dir("/res/d", 0555,
                                       {r.Timed(r.HardLink("/res/d/big", "/res/a/big", 0644, 5000),
                                                1003),
                                        r.Timed(r.HardLink("/res/d/zeros too", "/res/a/zeros",
                                                           0644, 3000),
                                                1004)}),
                                 {{"user.d", "dir"}}),
                     1005)}),
      1001);
  const std::map<std::string, std::int64_t> want = {
      {"a", 1002}, {"a/big", 1003}, {"a/zeros", 1004}, {"d", 1005}, {"d/big", 1003},
      {"d/zeros too", 1004}};
  const testutil::User user = testUser();
  const std::string fs = at("fs");
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  for (ExtractOptions o : {options(3, 256, 64), options(0, 64, 1)}) {
    SCOPED_TRACE(::testing::Message() << o.threads << " threads");
    o.keepTimes = true;
    const std::string got = runAs(user, 022, [&]() -> std::string {
      base::Result<sys::HeldDir> held = sys::MakeTempDir(fs, "kestrelbox");
      if (!held.ok()) return held.err->Text();
      const std::string dist = held.value.path();
      std::string out = Describe(Extract(*root, held.value, o)) + "\n";
      for (const auto& [rel, t] : want) {
        struct stat st;
        if (::lstat((dist + "/" + rel).c_str(), &st) != 0) return out + rel + ": missing";
        out += rel + " " + (st.st_mtime == t ? "ok" : std::to_string(st.st_mtime)) + " " +
               std::to_string(st.st_nlink);
        base::Result<std::vector<sys::Xattr>> read = sys::ReadXattrs(dist + "/" + rel);
        if (!read.ok()) return out + read.err->Text();
        for (const sys::Xattr& x : read.value) out += " " + x.name + "=" + x.value;
        out += "\n";
      }
      struct stat a, b;
      ::stat((dist + "/a/zeros").c_str(), &a);
      ::stat((dist + "/d/zeros too").c_str(), &b);
      if (a.st_ino != b.st_ino || testutil::slurp(dist + "/d/zeros too") != zeros) {
        out += "zeros too: not the file of zeros\n";
      }
      const std::optional<std::string> diff = CheckTree(*root, held.value, true);
      out += diff ? *diff : "whole";
      return out;
    }, [&] { return testutil::mountPrivate(fs, "tmpfs", user); });
    if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
    EXPECT_EQ(got, "written\n"
                   "a ok 2\n"
                   "a/big ok 2 user.f=file\n"
                   "a/zeros ok 2\n"
                   "d ok 2 user.d=dir\n"
                   "d/big ok 2 user.f=file\n"
                   "d/zeros too ok 2\n"
                   "whole");
  }
}

// A time that cannot be set is the failure of its entry, in the form
// every other takes, and the tree is taken back.
TEST_F(ExtractTest, TimeFailingUndoesTheTree) {
  using F = FaultyDisk;
  const std::string eperm = std::strerror(EPERM);
  struct Case {
    const char* rel;
    const char* kind;
  } cases[] = {
      {"a/b/big", "file"},
      {"a/l", "file"},
      {"a/b", "dir"},
      {"e", "dir"},
  };
  Records r;
  const DirFile* root = timedTree(r);
  for (const Case& c : cases) {
    for (ExtractOptions o : {options(3, 256, 64), options(0, 64, 1)}) {
      SCOPED_TRACE(::testing::Message() << c.rel << ", " << o.threads << " threads");
      base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
      ASSERT_TRUE(held.ok());
      const std::string path = held.value.path() + "/" + c.rel;
      FaultyDisk disk(held.value.path(), {{F::Call::kTime, c.rel, 1, F::How::kError, EPERM}});
      o.disk = &disk;
      o.keepTimes = true;
      EXPECT_EQ(Describe(Extract(*root, held.value, o)),
                std::string("failed: error crating ") + c.kind + " '" + path + "', utimes " +
                    path + ": " + eperm + " ");
      EXPECT_EQ(disk.fired(), 1);
      EXPECT_EQ(namesIn(held.value.path()), std::vector<std::string>{});
      fsys::remove_all(held.value.path());
    }
  }
}

// A truncation, which ends every file streamed, failing or interrupted.
TEST_F(ExtractTest, TruncationFailingUndoesTheTree) {
  using F = FaultyDisk;
  const Tree tree = manySmallFiles(5000);
  Records r;
  const DirFile* root = rootOf(r, tree);
  for (F::How how : {F::How::kError, F::How::kInterrupted}) {
    SCOPED_TRACE(how == F::How::kError ? "failing" : "interrupted");
    base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(held.ok());
    const std::string dist = held.value.path();
    FaultyDisk disk(dist, {{F::Call::kTruncate, "b/f20big", 1, how, ENOSPC}});
    ExtractOptions o = options(3, 64, 64);
    o.disk = &disk;
    const std::string got = Describe(Extract(*root, held.value, o));
    EXPECT_EQ(disk.fired(), 1);
    if (how == F::How::kInterrupted) {
      ASSERT_EQ(got, "written");
      expectTree(dist, tree, 022);
    } else {
      EXPECT_EQ(got, "failed: error crating file '" + dist + "/b/f20big', truncate " + dist +
                         "/b/f20big: " + std::strerror(ENOSPC) + " ");
      EXPECT_EQ(namesIn(dist), std::vector<std::string>{});
    }
    fsys::remove_all(dist);
  }
}

// A disk whose write of one file, or creation of one entry, throws: a
// defect where `what` is set, else running out of memory.
class ThrowingDisk : public Disk {
 public:
  ThrowingDisk(std::string path, bool atCreate, const char* what)
      : path_(std::move(path)), atCreate_(atCreate), what_(what) {}

  base::Result<sys::UniqueFd> CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                      const std::string& path,
                                      records::FileMode perm) override {
    // Before the file is made, as a real failure would be.
    if (path == path_ && atCreate_) fail();
    base::Result<sys::UniqueFd> fd = Disk::CreateFileAt(parent, name, path, perm);
    if (path == path_) fd_ = fd.value.get();
    return fd;
  }
  ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    if (!atCreate_ && fd == fd_.load()) fail();
    return Disk::Pwrite(fd, data, size, offset);
  }

 private:
  [[noreturn]] void fail() {
    if (what_ == nullptr) throw std::bad_alloc();
    throw std::logic_error(what_);
  }

  const std::string path_;
  const bool atCreate_;
  const char* const what_;
  std::atomic<int> fd_{-1};
};

// Running out of memory (std::bad_alloc) on any thread ends the extraction
// as kNoMemory, and any other exception as an internal error naming it,
// never as running out of memory; either way nothing is left. Thrown on
// the creating thread (making an entry) and where a file is written (on a
// worker, or on the creating thread when it decodes alone).
TEST_F(ExtractTest, ExceptionsEndTheExtraction) {
  const Tree tree = manySmallFiles(5000);
  Records r;
  const DirFile* root = rootOf(r, tree, 256);
  for (bool atCreate : {true, false}) {
    for (const char* what : {static_cast<const char*>(nullptr), "vector::_M_range_check"}) {
      for (std::size_t threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << (atCreate ? "at a creation, " : "at a write, ")
                                          << (what ? "a defect, " : "no memory, ") << threads
                                          << " threads");
        base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
        ASSERT_TRUE(held.ok());
        const std::string dist = held.value.path();
        ThrowingDisk disk(dist + "/b/f20big", atCreate, what);
        ExtractOptions o = options(threads, 4096, threads == 1 ? 1 : 64);
        o.disk = &disk;
        EXPECT_EQ(Describe(Extract(*root, held.value, o)),
                  what ? "failed: internal error in the extraction: " + std::string(what)
                       : "no memory");
        EXPECT_EQ(namesIn(dist), std::vector<std::string>{});
        fsys::remove_all(dist);
      }
    }
  }
}

// A disk that keeps, for each file (by its path below `top`), the writes
// made to it, as {offset, length}, and the lengths it was truncated to, in
// the order made. Safe for the extraction's threads.
class RecordingDisk : public Disk {
 public:
  explicit RecordingDisk(std::string top) : top_(std::move(top)) {}

  // The writes to `rel`, in order of their offsets.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes(const std::string& rel) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> w = writes_[rel];
    std::sort(w.begin(), w.end());
    return w;
  }
  std::vector<std::uint64_t> truncations(const std::string& rel) {
    std::lock_guard<std::mutex> lock(mu_);
    return truncations_[rel];
  }

  base::Result<sys::UniqueFd> CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                           const std::string& path,
                                           records::FileMode perm) override {
    base::Result<sys::UniqueFd> fd = Disk::CreateFileAt(parent, name, path, perm);
    if (fd.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      rels_[fd.value.get()] = path.substr(top_.size() + 1);
    }
    return fd;
  }
  ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    const ssize_t n = Disk::Pwrite(fd, data, size, offset);
    std::lock_guard<std::mutex> lock(mu_);
    writes_[rels_[fd]].emplace_back(offset, n);
    return n;
  }
  int Ftruncate(int fd, off_t size) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      truncations_[rels_[fd]].push_back(static_cast<std::uint64_t>(size));
    }
    return Disk::Ftruncate(fd, size);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      rels_.erase(fd);
    }
    return Disk::Close(fd);
  }

 private:
  const std::string top_;
  std::mutex mu_;
  std::map<int, std::string> rels_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> writes_;
  std::map<std::string, std::vector<std::uint64_t>> truncations_;
};

// `n` zero bytes.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A piece of nothing but zeros, checked, is not written: the file is
// given its length with one truncation once its pieces are in, and reads
// back whole. Only such pieces: one of zeros but a byte is written whole,
// a last, partial piece of zeros is left too, and a file without zeros is
// written as before, with no truncation. Streamed files leave each piece
// of zeros the stream hands over; decoded whole after its pieces were
// refused, a file is first truncated to nothing, so that nothing a piece
// wrote (a piece of a wrong index, decoded on another thread before the
// first refusal) shows through the holes. Whatever the number of threads.
TEST_F(ExtractTest, PiecesOfZerosAreLeftHoles) {
  using Writes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::string text = testutil::TextOf(1000, 1);
  std::string oneByte = zeros(2000);
  oneByte[999] = 'x';
  struct Case {
    const char* what;
    std::string content;
    std::size_t block;  // 0: one member
    std::size_t piece;
    Writes writes;
    std::vector<std::uint64_t> truncations;
  };
  const Case cases[] = {
      {"a piece of zeros between two that are not", text + zeros(1000) + text, 1000, 4096,
       {{0, 1000}, {2000, 1000}}, {3000}},
      {"zeros but one byte, then zeros", oneByte, 1000, 4096, {{0, 1000}}, {2000}},
      {"the last piece, partial, of zeros", text + zeros(300), 1000, 4096, {{0, 1000}}, {1300}},
      {"every piece zeros", zeros(2500), 1000, 4096, {}, {2500}},
      {"a file of one piece of zeros", zeros(700), 0, 4096, {}, {700}},
      {"no piece of zeros", text + text + text.substr(0, 500), 1000, 4096,
       {{0, 1000}, {1000, 1000}, {2000, 500}}, {}},
      {"an empty file", "", 0, 4096, {}, {}},
      {"streamed, no index", zeros(2048) + text + zeros(1000), 0, 1024, {{2048, 1024}}, {4048}},
      {"members larger than the piece, decoded whole", zeros(2048) + text + zeros(1000), 2048,
       1024, {{2048, 1024}}, {0, 4048}},
  };
  for (const Case& c : cases) {
    Records r;
    const DirFile* root = r.Dir("/res", 0777, {r.File("/res/f", 0644, c.content, c.block)});
    for (std::size_t threads : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << threads << " threads");
      base::Result<sys::HeldDir> held = sys::MakeTempDir(dist_, "kestrelbox");
      ASSERT_TRUE(held.ok());
      const std::string dist = held.value.path();
      RecordingDisk disk(dist);
      ExtractOptions o = options(threads, c.piece, 64);
      o.disk = &disk;
      ASSERT_EQ(Describe(Extract(*root, held.value, o)), "written");
      EXPECT_EQ(disk.writes("f"), c.writes);
      EXPECT_EQ(disk.truncations("f"), c.truncations);
      EXPECT_EQ(fsys::file_size(dist + "/f"), c.content.size());
      EXPECT_TRUE(testutil::slurp(dist + "/f") == c.content);
      fsys::remove_all(dist);
    }
  }
}

// A piece of zeros whose CRC-32 or length trailer does not match is
// damage like any other: checked before it is left a hole, it is reported
// with the sequential decoder's text, and nothing is left. In pieces and
// streamed.
TEST_F(ExtractTest, DamagedPiecesOfZerosAreReported) {
  struct Case {
    const char* what;
    std::size_t size, block, member;
    std::size_t trailerByte;  // 0 to 3: the CRC-32's, 4 to 7: the length's
  };
  const Case cases[] = {
      {"the CRC-32 of a middle piece", 3000, 1000, 1, 0},
      {"the length of the last piece", 2500, 1000, 2, 4},
      {"the CRC-32 of a file of one piece", 700, 0, 0, 3},
  };
  const ExtractOptions variants[] = {options(3, 4096, 64), options(1, 4096, 1),
                                     options(3, 64, 64)};
  for (const Case& c : cases) {
    Records r;
    const DirFile* root = r.Dir(
        "/res", 0777,
        {r.Damaged("/res/f", zeros(c.size), c.block, c.member, c.trailerByte),
         r.File("/res/g", 0644, "after it")});
    const std::string want = decodeError(r.Text("/res/f"));
    ASSERT_EQ(want, "gzip: invalid checksum");
    for (const ExtractOptions& o : variants) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << o.threads << " threads, piece "
                                        << o.piece);
      const Extraction got = parseRun(extractBelow(dist_, *root, o));
      EXPECT_EQ(got.outcome, "damaged: " + want);
      EXPECT_EQ(namesIn(got.dir), std::vector<std::string>{});
    }
  }
}

// RollBack on its own: what was made goes, deepest first, read-only
// directories included; what is gone already, or is not what was made, or
// lies outside the top directory, is passed over and left as it is. As a
// user whom permissions stop.
TEST_F(RollBackTest, RemovesWhatWasMadeAndNothingElse) {
  struct Case {
    const char* what;
    // Makes the case's entries below `top`; "outside" is a directory
    // beside it holding the file "keep".
    std::function<int(const std::string& top)> setup;
    std::vector<MadeEntry> made;
    std::vector<std::string> left;  // below top, after the roll-back
  };
  auto sh = [](const std::string& top, const std::string& script) {
    return std::system(("cd '" + top + "' && " + script).c_str());
  };
  const Case cases[] = {
      {"files in read-only directories",
       [&](const std::string& t) {
         return sh(t, "mkdir -p d/s && echo f >d/f && echo g >d/s/g && chmod 555 d/s && "
                      "chmod 500 d && touch z && chmod 0 z");
       },
       {{"d", kTopEntry, true}, {"f", 0, false}, {"s", 0, true}, {"g", 2, false},
        {"z", kTopEntry, false}},
       {}},
      {"a link to a directory outside",
       [&](const std::string& t) { return sh(t, "ln -s ../outside l && mkdir d && ln -s ../../outside d/l"); },
       {{"l", kTopEntry, false}, {"d", kTopEntry, true}, {"l", 1, false}},
       {}},
      {"a link to a directory outside where a directory was made",
       [&](const std::string& t) { return sh(t, "ln -s ../outside l && echo x >l2"); },
       {{"l", kTopEntry, true}, {"keep", 0, false}, {"l2", kTopEntry, true}},
       {"l", "l2"}},
      {"a directory where a file was made",
       [&](const std::string& t) { return sh(t, "mkdir -m 500 d"); },
       {{"d", kTopEntry, false}},
       {"d"}},
      {"entries gone already",
       [&](const std::string& t) { return sh(t, "mkdir -m 555 d && touch e"); },
       {{"d", kTopEntry, true}, {"gone", 0, false}, {"x", 0, true}, {"y", 2, false},
        {"e", kTopEntry, false}, {"e2", kTopEntry, false}},
       {}},
      {"names that are no single path element",
       [&](const std::string& t) { return sh(t, "mkdir a && touch a/b"); },
       {{"..", kTopEntry, true}, {".", kTopEntry, true}, {"", kTopEntry, false},
        {"a/b", kTopEntry, false}, {"../outside", kTopEntry, true},
        {"keep", 4, false}},
       {"a", "a/b"}},
      {"a parent made index out of range",
       [&](const std::string& t) { return sh(t, "touch f"); },
       {{"f", 7, false}},
       {"f"}},
  };
  const testutil::User user = testUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dirFor(std::to_string(&c - cases), user, 0755);
    const std::string top = base + "/top";
    const std::string outside = base + "/outside";
    const std::string got = testutil::runAs(user, 022, [&]() -> std::string {
      if (::mkdir(top.c_str(), 0700) != 0 || ::mkdir(outside.c_str(), 0755) != 0) return "mkdir";
      std::ofstream(outside + "/keep") << "kept";
      if (c.setup(top) != 0) return "setup";
      base::Result<sys::HeldDir> held = sys::HeldDir::Open(top);
      if (!held.ok()) return "open";
      RollBack(held.value, c.made);
      return "";
    });
    ASSERT_EQ(got, "");
    std::vector<std::string> left;
    for (const auto& e : fsys::recursive_directory_iterator(top)) {
      left.push_back(e.path().lexically_relative(top).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(namesIn(base), (std::vector<std::string>{"outside", "top"}));
    EXPECT_EQ(namesIn(outside), std::vector<std::string>{"keep"});
    EXPECT_EQ(testutil::slurp(outside + "/keep"), "kept");
    EXPECT_EQ(testutil::modeOf(outside), 0755u);
  }
}

}  // namespace
}  // namespace extract
