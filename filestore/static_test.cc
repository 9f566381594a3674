#include "filestore/static.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "testing/disk_util.h"
#include "testing/test_util.h"

// The store's API still spells the record names through filestore, as
// packagers' code written against it does.
static_assert(std::is_same_v<filestore::DirFile, records::DirFile>);
static_assert(std::is_same_v<filestore::Member, records::Member>);
static_assert(std::is_same_v<filestore::CacheIdentity, records::CacheIdentity>);
static_assert(std::is_same_v<filestore::FileMode, records::FileMode>);
static_assert(std::is_same_v<filestore::Result<int>, base::Result<int>>);
static_assert(filestore::ModeDir == records::ModeDir);
static_assert(filestore::ModeSymlink == records::ModeSymlink);
static_assert(filestore::kPieceBytes == records::kPieceBytes);
static_assert(std::is_same_v<decltype(&filestore::PayloadRoot), decltype(&records::PayloadRoot)>);

namespace filestore {

using base::EOFError;
using base::ErrorKind;
using base::NotDirectoryError;
using base::NotExistError;

namespace {

using testutil::AsString;
using testutil::makeDir;
using testutil::Names;
using testutil::Record;
using testutil::TempDir;
using testutil::writeFile;

// Encoded contents, made with gzip (header bytes 1f 8b 08 00 00 00 00 00 00
// ff), base64 and 80-character lines, as the build step writes them.
// "hello, store\n"
constexpr std::string_view kHello =
    "\nH4sIAAAAAAAA/8tIzcnJ11EoLskvSuUCAK+gVdUNAAAA\n";
// "#!/bin/sh\necho hi\n"
constexpr std::string_view kScript =
    "\nH4sIAAAAAAAA/1NW1E/KzNMvzuBKTc7IV8jI5AIALzra6RIAAAA=\n";
// Bytes 0..255, twice (512 bytes, several lines).
constexpr std::string_view kBinary =
    "\n"
    "H4sIAAAAAAAA/2NgZGJmYWVj5+Dk4ubh5eMXEBQSFhEVE5eQlJKWkZWTV1BUUlZRVVPX0NTS1tHV0zcw\n"
    "NDI2MTUzt7C0sraxtbN3cHRydnF1c/fw9PL28fXzDwgMCg4JDQuPiIyKjomNi09ITEpOSU1Lz8jMys7J\n"
    "zcsvKCwqLiktK6+orKquqa2rb2hsam5pbWvv6Ozq7unt658wcdLkKVOnTZ8xc9bsOXPnzV+wcNHiJUuX\n"
    "LV+xctXqNWvXrd+wcdPmLVu3bd+xc9fuPXv37T9w8NDhI0ePHT9x8tTpM2fPnb9w8dLlK1evXb9x89bt\n"
    "O3fv3X/w8NHjJ0+fPX/x8tXrN2/fvf/w8dPnL1+/ff/x89fvP3///WcY4f4HAHY1YRwAAgAA\n";
// "hello, store\n" with one bit of its CRC-32 flipped.
constexpr std::string_view kBadChecksum =
    "\nH4sIAAAAAAAA/8tIzcnJ11EoLskvSuUCAK6gVdUNAAAA\n";

constexpr FileMode kDir755 = 0x800001ed;

// What kBinary decodes to: bytes 0..255, twice.
std::string BinaryBytes() {
  std::string b;
  for (int i = 0; i < 512; ++i) b.push_back(static_cast<char>(i));
  return b;
}

// The one-chunk Compressed of a hand-made file record: `text` kept for the
// whole test program.
std::span<const std::string_view> OneChunk(std::string_view text) {
  static std::deque<std::string_view> kept;
  return {&kept.emplace_back(text), 1};
}

// A file record.
DirFile FileRecord(std::string_view path, std::int64_t size, FileMode mode,
                   std::int64_t modTime, std::string_view compressed) {
  DirFile f = Record(path, size, mode, modTime, false);
  f.Compressed = OneChunk(compressed);
  return f;
}

// A directory record; its Compressed is empty, as the build step writes
// it, and does not decode, so a store that tried would stop the test.
DirFile DirRecord(std::string_view path, FileMode mode, std::int64_t modTime,
                  std::span<const DirFile> children) {
  DirFile d = Record(path, 96, mode, modTime, true);
  d.Files = children;
  return d;
}

// A small tree in the payload's shape, children in unsorted record order,
// each directory's children in an array of their own:
//   /res/brenmoor.larkspur-profile
//   /res/App.app/run.sh
//   /res/App.app/Empty/        (a directory without children)
//   /res/Printers.zip
struct PayloadTree {
  PayloadTree() = default;
  PayloadTree(const PayloadTree&) = delete;  // the spans point inside

  DirFile appFiles[2] = {
      FileRecord("/res/App.app/run.sh", 18, 0x1ed, 1538404306, kScript),
      DirRecord("/res/App.app/Empty", kDir755, 1538404312, {}),
  };
  DirFile rootFiles[3] = {
      FileRecord("/res/brenmoor.larkspur-profile", 13, 0x1ff, 1478770587,
                 kHello),
      DirRecord("/res/App.app", kDir755, 1538404306, appFiles),
      FileRecord("/res/Printers.zip", 512, 0x1a4, 1542269394, kBinary),
  };
  DirFile root = DirRecord("/res", 0x800001ff, 1542269427, rootFiles);
  static constexpr std::size_t kFiles = 3;  // profile, script and zip
  DirFile& script = appFiles[0];
  DirFile& empty = appFiles[1];
  DirFile& profile = rootFiles[0];
  DirFile& app = rootFiles[1];
  DirFile& zip = rootFiles[2];
};

class EmbeddedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                  .AbsPkgPath = "/nowhere"};
    Result<Files> built = New(config, tree_.root);
    ASSERT_TRUE(built.ok()) << built.err->Text();
    fs_ = std::move(built.value);
  }

  PayloadTree tree_;
  Files fs_;
};

TEST_F(EmbeddedStore, PathsMatchExactly) {
  struct Case {
    const char* path;
    bool found;
  };
  const Case cases[] = {
      {"/res", true},
      {"/res/App.app", true},
      {"/res/App.app/run.sh", true},
      {"/res/", false},
      {"res", false},
      {"/res/./App.app", false},
      {"/res//App.app", false},
      {"/res/App.app/", false},
      {"/res/App.app/Empty/..", false},
      {"/RES", false},
      {"/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Handle>> f = fs_.Dir().Open(c.path);
    if (c.found) {
      EXPECT_TRUE(f.ok()) << c.path;
      continue;
    }
    EXPECT_EQ(f.err, NotExistError()) << c.path;
    EXPECT_EQ(fs_.ReadFile(c.path).err, NotExistError()) << c.path;
    EXPECT_EQ(fs_.ReadDir(c.path).err, NotExistError()) << c.path;
  }
}

TEST_F(EmbeddedStore, ReadFileReturnsDecodedCopy) {
  Result<std::vector<std::uint8_t>> profile =
      fs_.ReadFile("/res/brenmoor.larkspur-profile");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(AsString(profile.value), "hello, store\n");
  EXPECT_EQ(AsString(fs_.ReadFile("/res/App.app/run.sh").value),
            "#!/bin/sh\necho hi\n");

  Result<std::vector<std::uint8_t>> zip = fs_.ReadFile("/res/Printers.zip");
  ASSERT_TRUE(zip.ok());
  ASSERT_EQ(zip.value.size(), 512u);
  for (std::size_t i = 0; i < zip.value.size(); ++i) {
    ASSERT_EQ(zip.value[i], i % 256) << "byte " << i;
  }

  // The caller owns its copy: changing it leaves the store as it was.
  zip.value.assign(zip.value.size(), 0);
  EXPECT_EQ(fs_.ReadFile("/res/Printers.zip").value[1], 1);

  // A directory reads as empty content, not as an error.
  for (const char* d : {"/res", "/res/App.app", "/res/App.app/Empty"}) {
    Result<std::vector<std::uint8_t>> r = fs_.ReadFile(d);
    EXPECT_TRUE(r.ok()) << d;
    EXPECT_TRUE(r.value.empty()) << d;
  }
}

TEST_F(EmbeddedStore, ReadDirOnAFileIsNotADirectory) {
  EXPECT_EQ(fs_.ReadDir("/res/Printers.zip").err, NotDirectoryError());
  Result<std::unique_ptr<Handle>> f = fs_.Dir().Open("/res/App.app/run.sh");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value->Readdir(1).err, NotDirectoryError());
}

TEST_F(EmbeddedStore, ReadDirSortsByNameAndRepeats) {
  Result<EntryList> first = fs_.ReadDir("/res");
  ASSERT_TRUE(first.ok()) << first.err->Text();
  const std::vector<std::string> want = {"App.app", "Printers.zip",
                                         "brenmoor.larkspur-profile"};
  EXPECT_EQ(Names(first.value), want);

  // Two listings in a row agree (the cursor left at the end by the first
  // does not leak into the second).
  Result<EntryList> second = fs_.ReadDir("/res");
  ASSERT_TRUE(second.ok()) << second.err->Text();
  EXPECT_EQ(Names(second.value), want);

  // An entry carries the node's fields, its name rather than its path.
  const EntryInfo& app = *first.value[0];
  EXPECT_TRUE(app.IsDir());
  EXPECT_EQ(app.Mode(), kDir755);
  EXPECT_EQ(app.Size(), 96);
  EXPECT_EQ(app.ModTime(), std::chrono::system_clock::from_time_t(1538404306));
  ASSERT_NE(app.Sys(), nullptr);
  EXPECT_EQ(static_cast<const file*>(app.Sys())->path, "/res/App.app");
  const EntryInfo& profile = *first.value[2];
  EXPECT_FALSE(profile.IsDir());
  EXPECT_EQ(profile.Mode(), 0x1ffu);
  EXPECT_EQ(profile.Size(), 13);
}

TEST_F(EmbeddedStore, PagedReaddirWalksRecordOrderThenStartsOver) {
  Result<std::unique_ptr<Handle>> h = fs_.Dir().Open("/res");
  ASSERT_TRUE(h.ok());
  Handle& f = *h.value;

  using V = std::vector<std::string>;
  EXPECT_EQ(Names(f.Readdir(2).value),
            (V{"brenmoor.larkspur-profile", "App.app"}));
  EXPECT_EQ(Names(f.Readdir(2).value), (V{"Printers.zip"}));
  Result<EntryList> end = f.Readdir(2);
  EXPECT_EQ(end.err, EOFError());
  EXPECT_TRUE(end.value.empty());
  EXPECT_EQ(Names(f.Readdir(2).value),
            (V{"brenmoor.larkspur-profile", "App.app"}));

  // The cursor lives on the node, so another handle continues from it.
  Result<std::unique_ptr<Handle>> other = fs_.Dir().Open("/res");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Names(other.value->Readdir(5).value), (V{"Printers.zip"}));

  // A full listing starts from the top and leaves the cursor at the end, so
  // a paged listing right after it reports the end and then starts over.
  EXPECT_EQ(f.Readdir(-1).value.size(), 3u);
  EXPECT_EQ(f.Readdir(1).err, EOFError());
  EXPECT_EQ(Names(f.Readdir(1).value), (V{"brenmoor.larkspur-profile"}));
  EXPECT_EQ(f.Readdir(0).value.size(), 3u);
}

// An empty directory is a valid part of a tree: listing all of it gives an
// empty list, not an error; paging through it reports the end at once.
TEST_F(EmbeddedStore, EmptyDirectoryListsAsEmpty) {
  Result<EntryList> listing = fs_.ReadDir("/res/App.app/Empty");
  EXPECT_TRUE(listing.ok()) << listing.err->Text();
  EXPECT_TRUE(listing.value.empty());
  EXPECT_TRUE(fs_.ReadDir("/res/App.app/Empty").ok()) << "second listing";

  Result<std::unique_ptr<Handle>> h = fs_.Dir().Open("/res/App.app/Empty");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value->Readdir(0).err, std::nullopt);
  EXPECT_EQ(h.value->Readdir(1).err, EOFError());
  EXPECT_EQ(h.value->Readdir(1).err, EOFError());
  EXPECT_EQ(h.value->Readdir(-1).err, std::nullopt);
}

// Several threads reading one store at once: every listing is complete and
// sorted, every file whole, every error the right one. Paged listings of
// one directory through separate handles share its cursor, and pages taken
// at the same time never overlap: the children keep coming in record
// order, each once per round.
TEST_F(EmbeddedStore, ConcurrentReadersAndPagers) {
  // Enough rounds that a shared, unguarded cursor shows nearly every run
  // without a race detector; a sanitizer's slow allocation needs fewer.
  constexpr int kReaders = 3, kPagers = 2;
  constexpr int kRounds = testutil::kSanitized ? 2000 : 8000;
  const std::vector<std::string> rootNames = {"App.app", "Printers.zip",
                                              "brenmoor.larkspur-profile"};
  const file* script = fs_.Dir().files.at("/res/App.app/run.sh");
  const file* empty = fs_.Dir().files.at("/res/App.app/Empty");

  // Each thread notes the first thing that went wrong, if any.
  std::vector<std::string> problems(kReaders + kPagers);
  std::vector<int> scriptPages(kPagers), emptyPages(kPagers);
  std::latch start(kReaders + kPagers);
  auto reader = [&](std::string& problem) {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds && problem.empty(); ++i) {
      // Listings of one directory, back to back, are where a shared
      // cursor would show: a full listing that read another's cursor
      // comes out short or as the end of the listing.
      for (int k = 0; k < 8 && problem.empty(); ++k) {
        Result<EntryList> root = fs_.ReadDir("/res");
        if (!root.ok() || Names(root.value) != rootNames) {
          problem = "listing of /res: " +
                    (root.ok() ? std::to_string(root.value.size()) + " entries"
                               : root.err->Text());
        }
      }
      if (!problem.empty()) break;
      Result<EntryList> none = fs_.ReadDir("/res/App.app/Empty");
      Result<std::vector<std::uint8_t>> zip = fs_.ReadFile("/res/Printers.zip");
      Result<std::vector<std::uint8_t>> profile =
          fs_.ReadFile("/res/brenmoor.larkspur-profile");
      bool zipOk = zip.ok() && zip.value.size() == 512;
      for (std::size_t k = 0; zipOk && k < 512; ++k) zipOk = zip.value[k] == k % 256;
      if (!none.ok() || !none.value.empty()) {
        problem = "listing of the empty directory";
      } else if (!zipOk) {
        problem = "content of Printers.zip";
      } else if (!profile.ok() || AsString(profile.value) != "hello, store\n") {
        problem = "content of the profile";
      } else if (fs_.ReadFile("/res/nope").err != NotExistError()) {
        problem = "missing file";
      } else if (fs_.ReadDir("/res/App.app/run.sh").err != NotDirectoryError()) {
        problem = "listing of a file";
      }
    }
  };
  auto pager = [&](std::string& problem, int& scripts, int& empties) {
    Result<std::unique_ptr<Handle>> h = fs_.Dir().Open("/res/App.app");
    start.arrive_and_wait();
    if (!h.ok()) {
      problem = "open /res/App.app";
      return;
    }
    for (int i = 0; i < 8 * kRounds && problem.empty(); ++i) {
      Result<EntryList> page = h.value->Readdir(1);
      if (!page.ok()) {
        if (page.err != EOFError()) problem = page.err->Text();
      } else if (page.value.size() != 1) {
        problem = std::to_string(page.value.size()) + " entries in a page of 1";
      } else if (page.value[0]->Sys() == script) {
        ++scripts;
      } else if (page.value[0]->Sys() == empty) {
        ++empties;
      } else {
        problem = "a page of something else";
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) threads.emplace_back(reader, std::ref(problems[t]));
  for (int t = 0; t < kPagers; ++t) {
    threads.emplace_back(pager, std::ref(problems[kReaders + t]),
                         std::ref(scriptPages[t]), std::ref(emptyPages[t]));
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t t = 0; t < problems.size(); ++t) {
    EXPECT_EQ(problems[t], "") << "thread " << t;
  }
  int scripts = 0, empties = 0;
  for (int t = 0; t < kPagers; ++t) {
    scripts += scriptPages[t];
    empties += emptyPages[t];
  }
  EXPECT_GT(empties, 0);
  EXPECT_TRUE(scripts == empties || scripts == empties + 1)
      << scripts << " pages of run.sh, " << empties << " of Empty";
}

// A default-constructed store, and one whose contents were moved away,
// hold an empty embedded store: every path is missing, nothing crashes.
TEST(StoreTest, DefaultAndMovedFromStoresAreEmpty) {
  PayloadTree tree;
  Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                .AbsPkgPath = "/"};
  Result<Files> built = New(config, tree.root);
  ASSERT_TRUE(built.ok());
  Files moved(std::move(built.value));
  Files assigned;
  assigned = std::move(moved);
  ASSERT_EQ(AsString(assigned.ReadFile("/res/brenmoor.larkspur-profile").value),
            "hello, store\n");

  Files fresh;
  Files* const empties[] = {&fresh, &built.value, &moved};
  for (Files* fs : empties) {
    for (const char* path : {"/", "", "/res", "/res/Printers.zip"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(fs->ReadFile(path).err, NotExistError());
      EXPECT_EQ(fs->ReadDir(path).err, NotExistError());
      EXPECT_EQ(fs->Dir().Open(path).err, NotExistError());
      EXPECT_EQ(fs->determinePath(path), path);
    }
  }
}

// A file's Compressed in several chunks is read as one text, wherever the
// boundaries fall: inside a line, inside a base64 quantum, on a line break,
// with empty chunks between.
TEST(StoreTest, ChunkedContentDecodesAsOneText) {
  const std::string binary = BinaryBytes();
  struct Case {
    std::string_view path;
    std::string_view text;
    std::vector<std::size_t> cuts;  // chunk boundaries, ascending
    std::string want;
  };
  const Case cases[] = {
      {"/c/hello", kHello, {1, 2, 3, 5}, "hello, store\n"},
      {"/c/script", kScript, {14, 14, 14, 30}, "#!/bin/sh\necho hi\n"},
      {"/c/binary", kBinary, {81, 82, 162, 163, 300, 301, 302}, binary},
      {"/c/whole", kBinary, {0, kBinary.size()}, binary},
  };
  std::deque<std::vector<std::string_view>> chunks;
  std::vector<DirFile> files;
  for (const Case& c : cases) {
    std::vector<std::string_view>& v = chunks.emplace_back();
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      v.push_back(c.text.substr(from, cut - from));
      from = cut;
    }
    v.push_back(c.text.substr(from));
    DirFile f = FileRecord(c.path, 0, 0x1a4, 0, "");
    f.Compressed = v;
    files.push_back(f);
  }
  DirFile root = DirRecord("/c", kDir755, 0, files);
  Config config{.UseStaticFiles = true, .FallbackToDisk = false, .AbsPkgPath = ""};
  Result<Files> fs = New(config, root);
  ASSERT_TRUE(fs.ok());
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> got = fs.value.ReadFile(c.path);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(AsString(got.value), c.want) << c.path;
  }
}

// The records' sizes only size the store's memory: a file that decodes
// longer or shorter than its record says reads back whole all the same,
// and so do its neighbours.
TEST(StoreTest, RecordSizesThatAreWrongChangeNoContent) {
  const std::string binary = BinaryBytes();
  struct Case {
    std::string_view path;
    std::int64_t size;  // what the record says
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"/s/zero", 0, kBinary, binary},
      {"/s/one", 1, kHello, "hello, store\n"},
      {"/s/half", 256, kBinary, binary},
      {"/s/exact", 512, kBinary, binary},
      {"/s/more", 100000, kScript, "#!/bin/sh\necho hi\n"},
      {"/s/negative", -7, kHello, "hello, store\n"},
      {"/s/huge", std::int64_t{1} << 60, kBinary, binary},
  };
  std::vector<DirFile> files;
  for (const Case& c : cases) {
    files.push_back(FileRecord(c.path, c.size, 0x1a4, 0, c.text));
  }
  DirFile root = DirRecord("/s", kDir755, 0, files);
  Config config{.UseStaticFiles = true, .FallbackToDisk = false, .AbsPkgPath = ""};
  Result<Files> fs = New(config, root);
  ASSERT_TRUE(fs.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::vector<std::uint8_t>> copy = fs.value.ReadFile(c.path);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(AsString(copy.value), c.want);
  }
}

TEST(StoreTest, DuplicatePathLaterRecordWins) {
  const DirFile files[] = {FileRecord("/d/x", 13, 0x1a4, 0, kHello),
                           FileRecord("/d/x", 18, 0x1ed, 0, kScript)};
  DirFile root = DirRecord("/d", kDir755, 0, files);
  Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                .AbsPkgPath = ""};
  Result<Files> fs = New(config, root);
  ASSERT_TRUE(fs.ok());

  EXPECT_EQ(AsString(fs.value.ReadFile("/d/x").value), "#!/bin/sh\necho hi\n");
  Result<EntryList> listing = fs.value.ReadDir("/d");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(Names(listing.value), (std::vector<std::string>{"x", "x"}));
  std::vector<std::int64_t> sizes = {listing.value[0]->Size(),
                                     listing.value[1]->Size()};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{13, 18}));
}

TEST(StoreTest, EmbeddedModeOnlyCleansAbsPkgPath) {
  PayloadTree tree;
  Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                .AbsPkgPath = "$HOME/a/../b/"};
  Result<Files> fs = New(config, tree.root);
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(config.AbsPkgPath, "$HOME/a/../b/");  // not expanded
  EXPECT_EQ(fs.value.Dir().absPkgPath, "$HOME/b");
  EXPECT_EQ(fs.value.determinePath("/res/x"), "/res/x");
}

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [name, value] : vars) {
      ::setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

TEST(StoreTest, DiskModeExpandsAbsPkgPathAndReadsBelowIt) {
  TempDir tmp;
  writeFile(tmp / "pkg/a.txt", "alpha");
  writeFile(tmp / "pkg/Sub/b.txt", "beta");
  makeDir(tmp / "pkg/_x");
  ScopedEnv env{{"KESTRELBOX_TEST_BASE", tmp.path()},
                {"KESTRELBOX_TEST_LEAF", "pkg"}};
  ::unsetenv("KESTRELBOX_TEST_UNSET");

  PayloadTree tree;  // not read in disk mode
  Config config{.UseStaticFiles = false,
                .FallbackToDisk = false,
                .AbsPkgPath = "$KESTRELBOX_TEST_UNSET$KESTRELBOX_TEST_BASE//"
                              "${KESTRELBOX_TEST_LEAF}/"};
  Result<Files> built = New(config, tree.root);
  ASSERT_TRUE(built.ok()) << built.err->Text();
  Files& fs = built.value;
  const std::string pkg = tmp.path() + "/pkg";

  // The expansion is written back as expanded; the store keeps it cleaned.
  EXPECT_EQ(config.AbsPkgPath, tmp.path() + "//pkg/");
  EXPECT_EQ(fs.Dir().absPkgPath, pkg);
  EXPECT_EQ(fs.determinePath("/a.txt"), pkg + "/a.txt");

  EXPECT_EQ(AsString(fs.ReadFile("/a.txt").value), "alpha");
  EXPECT_EQ(AsString(fs.ReadFile("/Sub/b.txt").value), "beta");
  Result<EntryList> top = fs.ReadDir("/");
  ASSERT_TRUE(top.ok()) << top.err->Text();
  EXPECT_EQ(Names(top.value), (std::vector<std::string>{"Sub", "_x", "a.txt"}));
  EXPECT_TRUE(top.value[0]->IsDir());
  EXPECT_EQ(top.value[2]->Size(), 5);

  Result<EntryList> empty = fs.ReadDir("/_x");
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());

  // Missing paths and listings of files fail with the system's error.
  EXPECT_EQ(fs.ReadFile("/missing").err,
            Error("open " + pkg + "/missing: No such file or directory",
                  ErrorKind::kNotExist));
  EXPECT_EQ(fs.ReadDir("/missing").err,
            Error("open " + pkg + "/missing: No such file or directory",
                  ErrorKind::kNotExist));
  EXPECT_EQ(fs.ReadDir("/a.txt").err,
            Error("readdir " + pkg + "/a.txt: Not a directory",
                  ErrorKind::kNotDirectory));
}

TEST(StoreTest, DiskModeNeedsAnAbsolutePath) {
  const std::string kText =
      "AbsPkgPath is required when not using static files otherwise the "
      "static package has no idea where to grab local files from when your "
      "package is used from within another package.";
  ::unsetenv("KESTRELBOX_TEST_UNSET");
  PayloadTree tree;
  struct Case {
    const char* abs;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"relative/dir", false},
      {"./srv", false},
      {"${KESTRELBOX_TEST_UNSET}srv", false},
      {"/srv/app", true},
      {"$KESTRELBOX_TEST_UNSET/srv", true},  // unset expands to nothing
  };
  for (const Case& c : cases) {
    Config config{.UseStaticFiles = false, .FallbackToDisk = false,
                  .AbsPkgPath = c.abs};
    Result<Files> fs = New(config, tree.root);
    if (c.ok) {
      EXPECT_TRUE(fs.ok()) << c.abs;
    } else {
      EXPECT_EQ(fs.err, Error(kText)) << c.abs;
      // What stands beside the error is an empty store, safe to ask.
      EXPECT_EQ(fs.value.ReadDir("/").err, NotExistError()) << c.abs;
    }
  }
}

TEST(StoreTest, FallbackToDiskForPathsNotInTheTree) {
  TempDir tmp;
  writeFile(tmp / "res/extra.txt", "from disk");
  writeFile(tmp / "res/brenmoor.larkspur-profile", "shadowed");
  writeFile(tmp / "outside.txt", "outside");

  PayloadTree tree;
  Config config{.UseStaticFiles = true, .FallbackToDisk = true,
                .AbsPkgPath = tmp.path() + "/res/.."};
  Result<Files> built = New(config, tree.root);
  ASSERT_TRUE(built.ok());
  Files& fs = built.value;

  // The tree answers first; only a miss goes to disk.
  EXPECT_EQ(AsString(fs.ReadFile("/res/brenmoor.larkspur-profile").value),
            "hello, store\n");
  EXPECT_EQ(AsString(fs.ReadFile("/res/extra.txt").value), "from disk");
  EXPECT_EQ(Names(fs.ReadDir("/res/App.app").value),
            (std::vector<std::string>{"Empty", "run.sh"}));
  EXPECT_EQ(fs.ReadFile("/res/missing").err,
            Error("open " + tmp.path() + "/res/missing: "
                  "No such file or directory",
                  ErrorKind::kNotExist));
}

// A symbolic link record as the build step writes it.
DirFile LinkRecord(std::string_view path, std::string_view target) {
  DirFile l = Record(path, static_cast<std::int64_t>(target.size()), ModeSymlink | 0777,
                     1538404306, false);
  l.Target = target;
  return l;
}

// A framework with its three usual links, and links that lead nowhere:
//   /res/F.framework/Foo -> Versions/Current/Foo
//   /res/F.framework/Resources -> Versions/Current/Resources
//   /res/F.framework/Versions/A/Foo                ("hello, store\n")
//   /res/F.framework/Versions/A/Resources/run.sh
//   /res/F.framework/Versions/Current -> A
//   /res/abs -> /etc/hostname      /res/dangling -> missing
//   /res/loop1 -> loop2            /res/loop2 -> loop1
//   /res/up -> ..
struct LinkTree {
  LinkTree() = default;
  LinkTree(const LinkTree&) = delete;  // the spans point inside

  DirFile resourcesFiles[1] = {FileRecord(
      "/res/F.framework/Versions/A/Resources/run.sh", 18, 0x1ed, 1, kScript)};
  DirFile aFiles[2] = {
      FileRecord("/res/F.framework/Versions/A/Foo", 13, 0x1a4, 1, kHello),
      DirRecord("/res/F.framework/Versions/A/Resources", kDir755, 1,
                resourcesFiles),
  };
  DirFile versionsFiles[2] = {
      DirRecord("/res/F.framework/Versions/A", kDir755, 1, aFiles),
      LinkRecord("/res/F.framework/Versions/Current", "A"),
  };
  DirFile frameworkFiles[3] = {
      LinkRecord("/res/F.framework/Foo", "Versions/Current/Foo"),
      LinkRecord("/res/F.framework/Resources", "Versions/Current/Resources"),
      DirRecord("/res/F.framework/Versions", kDir755, 1, versionsFiles),
  };
  DirFile rootFiles[6] = {
      DirRecord("/res/F.framework", kDir755, 1, frameworkFiles),
      LinkRecord("/res/abs", "/etc/hostname"),
      LinkRecord("/res/dangling", "missing"),
      LinkRecord("/res/loop1", "loop2"),
      LinkRecord("/res/loop2", "loop1"),
      LinkRecord("/res/up", ".."),
  };
  DirFile root = DirRecord("/res", kDir755, 1, rootFiles);

  // The same tree on disk, below `dir` + "/res".
  void WriteTo(const TempDir& dir) const {
    writeFile(dir / "res/F.framework/Versions/A/Foo", "hello, store\n");
    writeFile(dir / "res/F.framework/Versions/A/Resources/run.sh",
              "#!/bin/sh\necho hi\n");
    std::function<void(const DirFile&)> links = [&](const DirFile& d) {
      for (const DirFile& c : d.Files) {
        if ((c.Mode & ModeSymlink) != 0) {
          EXPECT_EQ(::symlink(std::string(c.Target).c_str(),
                              (dir / std::string(c.Path.substr(1))).c_str()),
                    0);
        }
        links(c);
      }
    };
    links(root);
  }
};

// What an operation on `path` gives, as one text: the content, the target,
// the listing ("name" plus "/" for a directory, "@" and the size for a
// link), or the name, kind and size Stat gives; an error as the kind of
// failure, so that the embedded store and the disk, whose texts differ,
// compare alike.
enum class Op { kRead, kList, kStat, kReadlink };
std::string Answer(Files& fs, Op op, const std::string& path) {
  auto failure = [](const Error& e) -> std::string {
    if (e.IsNotExist()) return "<missing>";
    if (e.Text().ends_with("oo many levels of symbolic links")) return "<loop>";
    if (e.Text() == "not a symbolic link" || e.Text().ends_with(": Invalid argument")) {
      return "<not a link>";
    }
    return "<" + e.Text() + ">";
  };
  auto entry = [](const EntryInfo& e) {
    std::string s = e.Name();
    if (e.IsDir()) s += "/";
    if ((e.Mode() & ModeSymlink) != 0) s += "@" + std::to_string(e.Size());
    if (!e.IsDir() && (e.Mode() & ModeSymlink) == 0) s += " " + std::to_string(e.Size());
    return s;
  };
  switch (op) {
    case Op::kRead: {
      Result<std::vector<std::uint8_t>> r = fs.ReadFile(path);
      return r.ok() ? AsString(r.value) : failure(*r.err);
    }
    case Op::kList: {
      Result<EntryList> r = fs.ReadDir(path);
      if (!r.ok()) return failure(*r.err);
      std::string out;
      for (const auto& e : r.value) out += entry(*e) + ";";
      return out;
    }
    case Op::kStat: {
      Result<std::unique_ptr<Handle>> h = fs.Dir().Open(fs.determinePath(path));
      if (!h.ok()) return failure(*h.err);
      Result<std::unique_ptr<EntryInfo>> st = h.value->Stat();
      return st.ok() ? entry(*st.value) : failure(*st.err);
    }
    case Op::kReadlink: {
      Result<std::string> r = fs.Readlink(path);
      return r.ok() ? r.value : failure(*r.err);
    }
  }
  return "?";
}

// Links answer as the disk answers for the same tree: listed as themselves,
// followed (from their own directory, through other links) when read,
// opened or listed, read back by Readlink; a cycle is an error, not a hang.
// What would leave the embedded tree (an absolute target, ".." above the
// root) is missing there, while the disk would go on outside it.
TEST(StoreTest, LinksResolveAsOnDisk) {
  struct Case {
    Op op;
    const char* path;  // below the root, "/res"
    std::string want;
    bool disk;  // the disk answers alike
  };
  const std::string hello = "hello, store\n";
  const Case cases[] = {
      {Op::kList, "F.framework", "Foo@20;Resources@26;Versions/;", true},
      {Op::kList, "F.framework/Versions", "A/;Current@1;", true},
      {Op::kList, "F.framework/Resources", "run.sh 18;", true},
      {Op::kList, "F.framework/Versions/Current/Resources", "run.sh 18;", true},
      {Op::kRead, "F.framework/Foo", hello, true},
      {Op::kRead, "F.framework/Versions/Current/Foo", hello, true},
      {Op::kRead, "F.framework/Resources/run.sh", "#!/bin/sh\necho hi\n", true},
      {Op::kRead, "F.framework/Versions/Current/../A/Foo", hello, true},
      {Op::kRead, "F.framework/Resources/../Foo", hello, true},
      {Op::kRead, "F.framework/Resources/./run.sh", "#!/bin/sh\necho hi\n", true},
      {Op::kStat, "F.framework/Foo", "Foo 13", true},
      {Op::kStat, "F.framework/Versions/Current", "Current/", true},
      {Op::kReadlink, "F.framework/Versions/Current", "A", true},
      {Op::kReadlink, "F.framework/Resources", "Versions/Current/Resources", true},
      {Op::kReadlink, "F.framework/Foo", "Versions/Current/Foo", true},
      {Op::kReadlink, "F.framework/Versions/Current/Foo", "<not a link>", true},
      {Op::kReadlink, "F.framework/Versions", "<not a link>", true},
      {Op::kReadlink, "F.framework/missing", "<missing>", true},
      {Op::kRead, "dangling", "<missing>", true},
      {Op::kRead, "F.framework/Foo/x", "<missing>", false},
      {Op::kRead, "loop1", "<loop>", true},
      {Op::kList, "loop2/x", "<loop>", true},
      {Op::kReadlink, "loop1", "loop2", true},
      {Op::kRead, "abs", "<missing>", false},
      {Op::kRead, "up/F.framework/Foo", "<missing>", false},
      {Op::kList, "up", "<missing>", false},
  };
  LinkTree tree;
  Config embedded{.UseStaticFiles = true, .FallbackToDisk = false,
                  .AbsPkgPath = "/nowhere"};
  Result<Files> built = New(embedded, tree.root);
  ASSERT_TRUE(built.ok()) << built.err->Text();
  TempDir tmp;
  tree.WriteTo(tmp);
  Config disk{.UseStaticFiles = false, .FallbackToDisk = false,
              .AbsPkgPath = tmp.path()};
  Result<Files> onDisk = New(disk, tree.root);
  ASSERT_TRUE(onDisk.ok()) << onDisk.err->Text();
  for (const Case& c : cases) {
    const std::string path = "/res/" + std::string(c.path);
    EXPECT_EQ(Answer(built.value, c.op, path), c.want)
        << "embedded " << static_cast<int>(c.op) << " " << path;
    if (c.disk) {
      EXPECT_EQ(Answer(onDisk.value, c.op, path), c.want)
          << "disk " << static_cast<int>(c.op) << " " << path;
    }
  }
  // The embedded store names the cycle.
  EXPECT_EQ(built.value.ReadFile("/res/loop1").err,
            Error("too many levels of symbolic links"));
}

// PayloadTree with two later names of Printers.zip in App.app, which
// comes before it in record order.
struct LaterNamesTree : PayloadTree {
  LaterNamesTree() {
    for (DirFile& l : std::span(appAndLater).subspan(2)) l.HardLink = "/res/Printers.zip";
    app.Files = appAndLater;
  }
  DirFile appAndLater[4] = {appFiles[0], appFiles[1],
                            Record("/res/App.app/zip", 512, 0x1a4, 0, false),
                            Record("/res/App.app/zip again", 512, 0x1a4, 0, false)};
};

// A later name of a file (a hard link) reads as its first name, before or
// after it in record order, and lists with the size and mode of its record.
TEST(StoreTest, HardLinksReadAsTheirFirstName) {
  LaterNamesTree tree;
  Config config{.UseStaticFiles = true, .FallbackToDisk = false, .AbsPkgPath = "/nowhere"};
  Result<Files> built = New(config, tree.root);
  ASSERT_TRUE(built.ok()) << built.err->Text();
  for (const char* path : {"/res/Printers.zip", "/res/App.app/zip", "/res/App.app/zip again"}) {
    Result<std::vector<std::uint8_t>> got = built.value.ReadFile(path);
    ASSERT_TRUE(got.ok()) << path;
    EXPECT_EQ(AsString(got.value), BinaryBytes()) << path;
  }
  Result<EntryList> listed = built.value.ReadDir("/res/App.app");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(Names(listed.value), (std::vector<std::string>{"Empty", "run.sh", "zip", "zip again"}));
  EXPECT_EQ(listed.value[2]->Size(), 512);
  EXPECT_EQ(listed.value[2]->Mode(), 0x1a4u);
}

// A HardLink that names no file carrying content (no record, a directory,
// another later name) stops the store as content that does not decode.
TEST(StoreDeathTest, HardLinkToNoFileLogsAndExits) {
  const std::string stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (const char* first : {"/res/nothing", "/res/App.app", "/res/App.app/zip again"}) {
    SCOPED_TRACE(first);
    LaterNamesTree tree;
    tree.appAndLater[2].HardLink = first;
    EXPECT_EXIT(
        {
          Config c;
          c.UseStaticFiles = true;
          static_cast<void>(New(c, tree.root));  // ends the process
        },
        ::testing::ExitedWithCode(1),
        stamp + "hard link /res/App.app/zip: " + first + " is not a file of the tree\n$");
  }
}

TEST(StoreDeathTest, UndecodableContentLogsAndExits) {
  const std::string stamp =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  auto build = [](const DirFile& root) {
    Config config;
    config.UseStaticFiles = true;
    static_cast<void>(New(config, root));  // ends the process
  };

  // A file record holding a directory's "\n".
  DirFile bare = FileRecord("/res/f", 0, 0x1a4, 0, "\n");
  EXPECT_EXIT(build(bare), ::testing::ExitedWithCode(1), stamp + "EOF\n$");

  // A damaged file deep in the tree, after good ones.
  PayloadTree tree;
  tree.empty.IsDir = false;
  tree.empty.Compressed = OneChunk(kBadChecksum);
  EXPECT_EXIT(build(tree.root), ::testing::ExitedWithCode(1),
              stamp + "gzip: invalid checksum\n$");
}

// Files are decoded on several threads, the costliest first, yet the error
// logged is that of the first damaged file in record order (depth-first),
// whichever failed first.
TEST(StoreDeathTest, TheFirstDamagedFileInRecordOrderIsReported) {
  const std::string stamp =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // kBinary with a character outside the alphabet near its end: the
  // costliest text of the tree.
  static const std::string badBinary = [] {
    std::string t(kBinary);
    t[t.size() - 20] = '*';
    return t;
  }();
  // Offsets count characters without the line breaks.
  const std::size_t at = badBinary.size() - 20;
  const std::string badChar =
      "illegal base64 data at input byte " +
      std::to_string(at - std::count(badBinary.begin(), badBinary.begin() + at, '\n'));
  struct Case {
    const char* name;
    std::string_view profile;  // first in record order
    std::string_view script;   // second, below App.app
    std::string_view zip;      // last, and the costliest
    std::string want;
  };
  const Case cases[] = {
      {"first and last damaged", kBadChecksum, kScript, badBinary,
       "gzip: invalid checksum"},
      {"middle and last damaged", kHello, "\n", badBinary, "EOF"},
      {"last damaged", kHello, kScript, badBinary, badChar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTree tree;
    tree.profile.Compressed = OneChunk(c.profile);
    tree.script.Compressed = OneChunk(c.script);
    tree.zip.Compressed = OneChunk(c.zip);
    EXPECT_EXIT(
        {
          Config config;
          config.UseStaticFiles = true;
          static_cast<void>(New(config, tree.root));  // ends the process
        },
        ::testing::ExitedWithCode(1), stamp + c.want + "\n$");
  }
}

// Sets New's decoding hooks for one scope.
class ScopedDecoderHooks {
 public:
  explicit ScopedDecoderHooks(static_internal::DecoderHooks hooks) {
    static_internal::SetDecoderHooks(std::move(hooks));
  }
  ~ScopedDecoderHooks() { static_internal::SetDecoderHooks({}); }
};

// A decoding thread that cannot be started is no failure: the threads that
// did start, the calling one among them, decode every file, and no more
// starts are tried.
TEST(StoreTest, ThreadsThatCannotStartLeaveTheirFilesToTheOthers) {
  struct Case {
    const char* name;
    std::size_t failingStart;  // the first start that fails; 0: none
    std::size_t mostThreads;   // that may decode
  };
  const Case cases[] = {
      {"every thread starts", 0, 3},
      {"the third fails", 2, 2},
      {"none starts", 1, 1},
  };
  const std::string binary = BinaryBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::set<std::thread::id> decoders;
    std::size_t starts = 0;
    ScopedDecoderHooks hooks({
        .threads = 3,
        .start =
            [&](std::size_t i) {
              ++starts;
              return i != c.failingStart;
            },
        .decode =
            [&](std::string_view) {
              std::lock_guard<std::mutex> lock(mu);
              decoders.insert(std::this_thread::get_id());
            },
    });
    PayloadTree tree;
    Config config{.UseStaticFiles = true, .FallbackToDisk = false, .AbsPkgPath = ""};
    Result<Files> fs = New(config, tree.root);
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(starts, c.failingStart == 0 ? 2 : c.failingStart);
    EXPECT_LE(decoders.size(), c.mostThreads);
    if (c.mostThreads == 1) {
      EXPECT_EQ(decoders, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_EQ(AsString(fs.value.ReadFile("/res/brenmoor.larkspur-profile").value),
              "hello, store\n");
    EXPECT_EQ(AsString(fs.value.ReadFile("/res/App.app/run.sh").value),
              "#!/bin/sh\necho hi\n");
    EXPECT_EQ(AsString(fs.value.ReadFile("/res/Printers.zip").value), binary);
  }
}

// Memory that runs out while a file is decoded, on any thread, is that
// file's failure: reported in record order like damaged content, with the
// text "out of memory", never an exception out of a thread.
TEST(StoreDeathTest, MemoryRunningOutWhileDecodingIsAFileFailure) {
  const std::string stamp =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    const char* name;
    std::string_view failing;  // the path whose decoding runs out; "": all
    std::string_view profile;  // first in record order
    std::string want;
  };
  const Case cases[] = {
      {"the last file", "/res/Printers.zip", kHello, "out of memory"},
      {"every file", "", kHello, "out of memory"},
      {"after a damaged file", "/res/Printers.zip", kBadChecksum,
       "gzip: invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTree tree;
    tree.profile.Compressed = OneChunk(c.profile);
    EXPECT_EXIT(
        {
          // The calling thread, before its file fails, waits until every
          // file is taken, so that the other threads take theirs. It waits
          // only when it knows another thread runs, one that takes what is
          // left: start(2) comes only once thread 1 has started.
          const std::thread::id caller = std::this_thread::get_id();
          bool another = false;  // read and written on the calling thread
          std::mutex mu;
          std::condition_variable tookOne;
          std::size_t taken = 0;
          ScopedDecoderHooks hooks({
              .threads = 3,
              .start =
                  [&](std::size_t i) {
                    another = another || i > 1;
                    return true;
                  },
              .decode =
                  [&](std::string_view path) {
                    std::unique_lock<std::mutex> lock(mu);
                    ++taken;
                    tookOne.notify_all();
                    if (!c.failing.empty() && path != c.failing) return;
                    if (std::this_thread::get_id() == caller && another) {
                      tookOne.wait(lock, [&] {
                        return taken == PayloadTree::kFiles;
                      });
                    }
                    throw std::bad_alloc();
                  },
          });
          Config config;
          config.UseStaticFiles = true;
          static_cast<void>(New(config, tree.root));  // ends the process
        },
        ::testing::ExitedWithCode(1), stamp + c.want + "\n$");
  }
}

}  // namespace
}  // namespace filestore
