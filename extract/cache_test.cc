#include "extract/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract/pause.h"
#include "system/dirs.h"
#include "system/platform.h"
#include "testing/disk_util.h"
#include "tools/embed/encode.h"

namespace extract {
namespace {

using records::DirFile;
using records::FileMode;
namespace fsys = std::filesystem;
using testutil::modeOf;
using testutil::slurp;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kOtherKey[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(CacheBaseTest, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    bool darwin;
    const char* want;  // or the error
  } cases[] = {
      {"/x/cache", "/home/u", false, "/x/cache"},
      {"/x//cache/", "/home/u", false, "/x/cache"},
      {"", "/home/u", false, "/home/u/.cache"},
      {"relative/cache", "/home/u/", false, "/home/u/.cache"},
      {"/x/cache", "/Users/u", true, "/Users/u/Library/Caches"},
      {"", "", false, "HOME is not set"},
      {"", "home/u", true, "HOME is not an absolute path: home/u"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = CacheBase(c.xdg, c.home, c.darwin);
    EXPECT_EQ(got.ok() ? got.value : got.err->Text(), c.want) << c.xdg << " " << c.home;
  }
}

TEST(CacheNameTest, ShapesOfNames) {
  const std::string key = kKey;
  struct Case {
    std::string name;
    CacheName want;
  } cases[] = {
      {key, CacheName::kKey},
      {key + ".partial-123456789", CacheName::kStaging},
      {key + ".old-42", CacheName::kSetAside},
      {key.substr(1), CacheName::kOther},
      {key.substr(0, 63) + "A", CacheName::kOther},
      {key + ".partial-", CacheName::kOther},
      {key + ".partial-12x", CacheName::kOther},
      {key + ".old-1.partial-2", CacheName::kOther},
      {key + "x", CacheName::kOther},
      {"kestrelbox", CacheName::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOfName(c.name), c.want) << c.name;
}

// Records of a small tree, with storage that lives as long as the object;
// each record has a modification time of its own.
class Records {
 public:
  const DirFile* File(std::string_view name, FileMode perm, std::string_view content) {
    const std::string& text = texts_.emplace_back(embed::EncodeContent(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, 6));
    const std::string_view* chunk = &chunks_.emplace_back(text);
    return &records_.emplace_back(DirFile{.Path = keep(name), .Name = keep(name),
                                          .Size = static_cast<std::int64_t>(content.size()),
                                          .Mode = perm, .ModTime = time(),
                                          .Compressed = {chunk, 1}, .Files = {}});
  }
  // A file whose text does not decode.
  const DirFile* Damaged(std::string_view name) {
    const std::string_view* chunk = &chunks_.emplace_back("\nH4sIAAAAAAAA/wAAAA==\n");
    return &records_.emplace_back(DirFile{.Path = keep(name), .Name = keep(name), .Size = 3,
                                          .Mode = 0644, .Compressed = {chunk, 1}, .Files = {}});
  }
  const DirFile* Link(std::string_view name, std::string_view target) {
    return &records_.emplace_back(DirFile{.Path = keep(name), .Name = keep(name),
                                          .Size = static_cast<std::int64_t>(target.size()),
                                          .Mode = records::ModeSymlink | 0777,
                                          .ModTime = time(), .Compressed = {}, .Files = {},
                                          .Target = keep(target)});
  }
  // A later name of the file whose record's Path is `first` (a hard link).
  const DirFile* HardLink(std::string_view name, std::string_view first, FileMode perm,
                          std::int64_t size) {
    return &records_.emplace_back(DirFile{.Path = keep(name), .Name = keep(name), .Size = size,
                                          .Mode = perm, .Compressed = {}, .Files = {},
                                          .HardLink = keep(first)});
  }
  // `rec` with the extended attributes `attrs` (in byte order of names).
  const DirFile* WithAttrs(const DirFile* rec,
                           std::vector<std::pair<std::string_view, std::string_view>> attrs) {
    std::vector<records::Xattr>& kept = attrs_.emplace_back();
    for (const auto& [name, value] : attrs) kept.push_back({keep(name), keep(value)});
    DirFile copy = *rec;
    copy.Xattrs = kept;
    return &records_.emplace_back(copy);
  }
  const DirFile* Dir(std::string_view name, FileMode perm, std::vector<const DirFile*> kids) {
    std::vector<DirFile>& list = lists_.emplace_back();
    for (const DirFile* k : kids) list.push_back(*k);
    return &records_.emplace_back(DirFile{.Path = keep(name), .Name = keep(name),
                                          .Mode = records::ModeDir | perm,
                                          .ModTime = time(), .IsDir = true,
                                          .Compressed = {}, .Files = list});
  }

 private:
  std::string_view keep(std::string_view s) { return texts_.emplace_back(s); }
  std::int64_t time() { return 1500000000 + static_cast<std::int64_t>(records_.size()); }
  std::deque<std::string> texts_;
  std::deque<std::string_view> chunks_;
  std::deque<std::vector<DirFile>> lists_;
  std::deque<std::vector<records::Xattr>> attrs_;
  std::deque<DirFile> records_;
};

// The tree the tests cache, with modes a umask would change.
const DirFile& AppTree(Records& r) {
  return *r.Dir("res", 0777, {
      r.Dir("App.app", 0755, {
          r.Dir("Contents", 0755, {
              r.File("Info.plist", 0644, "<plist/>\n"),
              r.Dir("Resources", 0555, {r.File("data", 0600, std::string(5000, 'd'))}),
              r.Link("Current", "Resources"),
          }),
      }),
      r.File("notes", 0666, "notes\n"),
      r.HardLink("notes again", "notes", 0666, 6),
      r.Dir("Shared", 0777, {}),
      r.File("key", 0400, "secret"),
  });
}

#if defined(__linux__)
// The extended attributes the payload carries are compared by their names
// and the sizes of their values, those of the system's own namespaces
// passed over: each change to them is a difference, found in byte order of
// the names. On a private tmpfs, written as a start writes a tree (Linux's
// attribute calls tamper with it).
TEST(CheckTreeTest, ComparesTheNamesAndSizesOfAttributes) {
  Records r;
  const DirFile& root = *r.Dir("res", 0777, {
      r.WithAttrs(r.Dir("App.app", 0755, {
          r.WithAttrs(r.File("rw", 0644, "rw"), {{"user.a", ""}, {"user.x", "x"}}),
          r.HardLink("rw too", "rw", 0644, 2),
      }), {{"user.dir", std::string_view("\0d", 2)}}),
      r.File("plain", 0600, "plain"),
  });
  testutil::TempDir t(0755);
  const testutil::User me{::geteuid(), ::getegid()};
  const std::string fs = t / "fs";
  testutil::makeDir(fs);
  const std::string got = testutil::runAs(me, 0, [&]() -> std::string {
    base::Result<sys::HeldDir> dir = sys::MakeTempDir(fs, "tree");
    if (!dir.ok()) return dir.err->Text();
    const Extracted x = Extract(root, dir.value, {.catchSignals = false});
    if (!x.ok()) return "not written";
    const std::string d = dir.value.path();
    const auto set = [&](const std::string& rel, const char* name, std::string_view value) {
      ::setxattr((d + "/" + rel).c_str(), name, value.data(), value.size(), 0);
    };
    const auto drop = [&](const std::string& rel, const char* name) {
      ::removexattr((d + "/" + rel).c_str(), name);
    };
    const struct {
      std::function<void()> tamper, undo;
    } changes[] = {
        {[] {}, [] {}},
        {[&] { drop("App.app/rw", "user.x"); }, [&] { set("App.app/rw", "user.x", "x"); }},
        {[&] { set("App.app/rw", "user.x", "xx"); }, [&] { set("App.app/rw", "user.x", "x"); }},
        {[&] { set("App.app/rw", "user.a", "a"); }, [&] { set("App.app/rw", "user.a", ""); }},
        {[&] { set("App.app", "user.b", ""); }, [&] { drop("App.app", "user.b"); }},
        {[&] { set("plain", "user.p", ""); }, [&] { drop("plain", "user.p"); }},
        {[&] { drop("App.app", "user.dir"); }, [&] { set("App.app", "user.dir", std::string_view("\0d", 2)); }},
        // The kernel's and the administrator's namespaces are not the tree's.
        {[&] { set("plain", "trusted.t", "t"); }, [&] { drop("plain", "trusted.t"); }},
    };
    std::string out;
    for (const auto& c : changes) {
      c.tamper();
      out += CheckTree(root, dir.value).value_or("(whole)") + "\n";
      c.undo();
    }
    return out;
  }, [&] { return testutil::mountPrivate(fs, "tmpfs", me); });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "(whole)\n"
                 "App.app/rw: extended attribute user.x missing\n"
                 "App.app/rw: extended attribute user.x of 2 bytes, not 1 byte\n"
                 "App.app/rw: extended attribute user.a of 1 byte, not 0 bytes\n"
                 "App.app: extended attribute user.b not in the records\n"
                 "plain: extended attribute user.p not in the records\n"
                 "App.app: extended attribute user.dir missing\n"
                 "(whole)\n");
}
#endif

class CacheTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    testutil::ScratchDirTest::SetUp();
    ASSERT_EQ(::mkdir(at("cache").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("home").c_str(), 0700), 0);
    options_.home = at("home");
    options_.xdgCacheHome = at("cache");
    options_.user = ::geteuid();
    options_.now = ::time(nullptr);
    options_.extract.catchSignals = false;
    options_.log = [this](std::string_view line) { lines_.emplace_back(line); };
  }
  void TearDown() override {
    pause::hook = nullptr;
    testutil::ScratchDirTest::TearDown();
  }

  std::string names() const { return at("cache/kestrelbox/app"); }
  std::string keyPath() const { return names() + "/" + kKey; }

  CacheStart Start(const DirFile& root) {
    lines_.clear();
    return StartCached({"app", kKey}, root, options_);
  }

  std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the key's directory is locked so that no exclusive lock can be
  // had, as a clean-up in another process would try.
  bool LockedShared(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    const bool exclusiveRefused = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    const bool sharedTaken = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return exclusiveRefused && sharedTaken;
  }

  void ExpectWhole(const std::string& tree) {
    EXPECT_EQ(testutil::modeOf(tree), 0700u);
    EXPECT_EQ(testutil::modeOf(tree + "/App.app/Contents/Resources"), 0555u);
    EXPECT_EQ(testutil::modeOf(tree + "/notes"), 0666u);
    struct stat first, later;
    ASSERT_EQ(::lstat((tree + "/notes").c_str(), &first), 0);
    ASSERT_EQ(::lstat((tree + "/notes again").c_str(), &later), 0);
    EXPECT_TRUE(first.st_dev == later.st_dev && first.st_ino == later.st_ino)
        << "notes again is not notes";
    EXPECT_EQ(testutil::modeOf(tree + "/Shared"), 0777u);
    EXPECT_EQ(testutil::modeOf(tree + "/key"), 0400u);
    EXPECT_EQ(testutil::slurp(tree + "/App.app/Contents/Resources/data"), std::string(5000, 'd'));
    EXPECT_EQ(fsys::read_symlink(tree + "/App.app/Contents/Current"), "Resources");
  }

  CacheOptions options_;
  std::vector<std::string> lines_;
};

// The first start writes the tree with its records' exact modes, whatever
// the umask, publishes it and leaves nothing else; later starts find it
// whole and use it as it is, marking it used.
TEST_F(CacheTest, FirstStartPublishesAndLaterStartsReuse) {
  Records r;
  const DirFile& root = AppTree(r);
  const mode_t mask = ::umask(077);
  CacheStart first = Start(root);
  EXPECT_EQ(::umask(mask), 077u);  // restored
  ASSERT_EQ(first.outcome, CacheStart::Outcome::kReady) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_EQ(first.tree.key.path(), keyPath());
  EXPECT_FALSE(first.tree.key.StillAt());
  EXPECT_EQ(testutil::modeOf(at("cache/kestrelbox")), 0700u);
  EXPECT_EQ(testutil::modeOf(names()), 0700u);
  EXPECT_EQ(Listing(names()), std::vector<std::string>{kKey});
  ExpectWhole(keyPath());
  EXPECT_TRUE(LockedShared(keyPath()));
  const sys::EntryInfo made = StatHeld(first.tree.key).value;
  first = {};  // closed: unlocked
  EXPECT_FALSE(LockedShared(keyPath()));

  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, keyPath().c_str(), old, 0), 0);
  CacheStart again = Start(root);
  ASSERT_EQ(again.outcome, CacheStart::Outcome::kReady);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  const sys::EntryInfo used = StatHeld(again.tree.key).value;
  EXPECT_TRUE(used.SameFile(made));
  EXPECT_GE(used.mtime, options_.now);
}

// Each way a cached tree can differ from its records is found, and a start
// repairs it, with one line saying what differed. A link planted in the
// tree is removed as itself: the directory it leads to stays untouched.
TEST_F(CacheTest, FindsAndRepairsEachDifference) {
  Records r;
  const DirFile& root = AppTree(r);
  ASSERT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
  ASSERT_EQ(::mkdir(at("outside").c_str(), 0755), 0);
  std::ofstream(at("outside/precious")) << "keep me";
  const std::string k = keyPath();
  const std::string data = k + "/App.app/Contents/Resources/data";
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string diff;
  } cases[] = {
      {"a file deleted", [&] { fsys::remove(k + "/notes"); }, "notes: missing"},
      {"a file truncated", [&] { fsys::resize_file(data, 10); },
       "App.app/Contents/Resources/data: 10 bytes, not 5000"},
      {"a file made writable", [&] { ::chmod((k + "/key").c_str(), 0600); },
       "key: mode 0600, not 0400"},
      {"a file replaced by a link",
       [&] {
         fsys::remove(k + "/notes");
         fsys::create_symlink(at("outside/precious"), k + "/notes");
       },
       "notes: a symbolic link, not a file"},
      {"a directory replaced by a link to one outside",
       [&] {
         fsys::remove(k + "/Shared");
         fsys::create_directory_symlink(at("outside"), k + "/Shared");
       },
       "Shared: a symbolic link, not a directory"},
      {"a link planted", [&] { fsys::create_directory_symlink(at("outside"), k + "/Shared/out"); },
       "Shared/out: not in the tree"},
      {"a file added", [&] { std::ofstream(k + "/App.app/extra") << "x"; },
       "App.app/extra: not in the tree"},
      {"a later name made a file of its own",
       [&] {
         fsys::remove(k + "/notes again");
         fsys::copy_file(k + "/notes", k + "/notes again");
       },
       "notes again: not the same file as notes"},
      {"a first name made a file of its own",
       [&] {
         fsys::copy_file(k + "/notes", k + "/notes copy");
         fsys::rename(k + "/notes copy", k + "/notes");
       },
       "notes again: not the same file as notes"},
      {"a link's target changed",
       [&] {
         fsys::remove(k + "/App.app/Contents/Current");
         fsys::create_symlink("Info.plist", k + "/App.app/Contents/Current");
       },
       "App.app/Contents/Current: links to \"Info.plist\", not \"Resources\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper();
    {
      base::Result<sys::HeldDir> held = sys::HeldDir::Open(k);
      ASSERT_TRUE(held.ok());
      EXPECT_EQ(CheckTree(root, held.value).value_or("(whole)"), c.diff);
    }
    CacheStart s = Start(root);
    ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
    EXPECT_EQ(lines_, std::vector<std::string>{"Repairing the cached tree " + k + ", " + c.diff});
    EXPECT_FALSE(CheckTree(root, s.tree.key));
    ExpectWhole(k);
    EXPECT_EQ(Listing(names()), std::vector<std::string>{kKey});
    EXPECT_EQ(Listing(at("outside")), std::vector<std::string>{"precious"});
    EXPECT_EQ(testutil::slurp(at("outside/precious")), "keep me");
    EXPECT_EQ(testutil::modeOf(at("outside")), 0755u);
  }
  // An edit that keeps the size and the mode is not seen: no content is read.
  {
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << 'X';
  }
  EXPECT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

// The record at `rel` below `root`.
const DirFile& Find(const DirFile& root, std::string_view rel) {
  const std::size_t slash = rel.find('/');
  const std::string_view name = rel.substr(0, slash);
  for (const DirFile& k : root.Files) {
    if (k.Name == name) return slash == std::string_view::npos ? k : Find(k, rel.substr(slash + 1));
  }
  ADD_FAILURE() << "no record " << rel;
  return root;
}

// A tree written with its records' times has them, and the check at each
// start compares them: a change of a time, or an edit that keeps the size
// but not the time, is repaired. The key's own time (its mark of use) is
// never compared. A tree written without them is not checked for them.
TEST_F(CacheTest, ComparesTimesWhenKept) {
  Records r;
  const DirFile& root = AppTree(r);
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  const auto setTime = [&](const std::string& path) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const std::string k = keyPath();
  struct Case {
    const char* what;
    std::function<void()> tamper;
    std::string diff;  // with times kept; any time found shows as N
  } cases[] = {
      {"a file's time", [&] { setTime(k + "/notes"); }, "notes"},
      {"a file edited, its size kept",
       [&] {
         std::fstream f(k + "/App.app/Contents/Resources/data",
                        std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f << 'X';
       },
       "App.app/Contents/Resources/data"},
      {"a link's own time", [&] { setTime(k + "/App.app/Contents/Current"); },
       "App.app/Contents/Current"},
      {"a file made and removed in a directory",
       [&] {
         std::ofstream(k + "/Shared/tmp") << "x";
         fsys::remove(k + "/Shared/tmp");
       },
       "Shared"},
      {"a directory's time", [&] { setTime(k + "/App.app/Contents/Resources"); },
       "App.app/Contents/Resources"},
      {"the key's own time", [&] { setTime(k); }, ""},
  };
  const std::regex anyTime("modified at -?[0-9]+");
  for (bool keep : {false, true}) {
    options_.extract.keepTimes = keep;
    fsys::remove_all(names());
    ASSERT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
    for (const char* rel : {"notes", "App.app/Contents/Current", "App.app/Contents/Resources",
                            "App.app", "Shared"}) {
      struct stat st;
      ASSERT_EQ(::lstat((k + "/" + rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime == Find(root, rel).ModTime, keep) << rel;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (keep ? ", times kept" : ""));
      c.tamper();
      const std::string want =
          keep && c.diff[0] != '\0'
              ? c.diff + ": modified at N, not " + std::to_string(Find(root, c.diff).ModTime)
              : "(whole)";
      {
        base::Result<sys::HeldDir> held = sys::HeldDir::Open(k);
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(std::regex_replace(CheckTree(root, held.value, keep).value_or("(whole)"),
                                     anyTime, "modified at N"),
                  want);
      }
      CacheStart s = Start(root);
      ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
      std::vector<std::string> lines;
      for (const std::string& l : lines_) lines.push_back(std::regex_replace(l, anyTime, "modified at N"));
      EXPECT_EQ(lines, want == "(whole)" ? std::vector<std::string>{}
                                         : std::vector<std::string>{"Repairing the cached tree " +
                                                                    k + ", " + want});
      EXPECT_FALSE(CheckTree(root, s.tree.key, keep));
    }
  }
}

// A file of zeros is written as a hole, its length set: the cached tree
// holding it checks out whole at the next start, which uses it as it is,
// and the file cut short is still found.
TEST_F(CacheTest, ATreeOfHolesChecksOutWhole) {
  Records r;
  const std::string zeros(100000, '\0');
  const DirFile& root = *r.Dir("res", 0777, {
      r.Dir("App.app", 0755, {r.File("Info.plist", 0644, "<plist/>\n")}),
      r.File("zeros", 0644, zeros),
  });
  CacheStart first = Start(root);
  ASSERT_EQ(first.outcome, CacheStart::Outcome::kReady) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(testutil::slurp(keyPath() + "/zeros") == zeros);
  {
    base::Result<sys::HeldDir> held = sys::HeldDir::Open(keyPath());
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(CheckTree(root, held.value).value_or("(whole)"), "(whole)");
  }
  const sys::EntryInfo made = StatHeld(first.tree.key).value;
  first = {};
  CacheStart again = Start(root);
  ASSERT_EQ(again.outcome, CacheStart::Outcome::kReady);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_TRUE(StatHeld(again.tree.key).value.SameFile(made));
  again = {};
  fsys::resize_file(keyPath() + "/zeros", 4096);
  base::Result<sys::HeldDir> held = sys::HeldDir::Open(keyPath());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(CheckTree(root, held.value).value_or("(whole)"), "zeros: 4096 bytes, not 100000");
}

// A start holding the key's directory with a shared lock, as a launcher
// whose app runs from the tree does, and a file of the tree open, as the
// app would have.
class Holder {
 public:
  explicit Holder(const std::string& tree)
      : dir_(::open(tree.c_str(), O_RDONLY | O_DIRECTORY)),
        file_(::open((tree + "/App.app/Contents/Resources/data").c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(dir_, LOCK_SH), 0);
    EXPECT_GE(file_, 0);
  }
  ~Holder() {
    ::close(file_);
    ::close(dir_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  sys::EntryInfo Tree() const {
    struct stat st;
    EXPECT_EQ(::fstat(dir_, &st), 0);
    sys::EntryInfo info;
    info.dev = st.st_dev;
    info.ino = st.st_ino;
    return info;
  }
  // What the open file holds now.
  std::string Data() const {
    std::string out(6000, '\0');
    const ssize_t n = ::pread(file_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int dir_;
  int file_;
};

// A repair takes the damaged tree's exclusive lock only when no other start
// holds the tree, and never waits for it. Had, the damaged tree is removed;
// not had, it is set aside as <key>.old-<nine digits>, untouched, for as
// long as the other start holds it (its open file still reads whole), and
// the start opens a fresh tree under the key. Clean-up removes the set-aside
// tree only once its lock can be had.
TEST_F(CacheTest, RepairSetsAsideATreeAnotherStartHolds) {
  Records r;
  const DirFile& root = AppTree(r);
  const std::string aside = std::string(kKey) + R"(\.old-[0-9]{9})";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by another start" : "held by no other start");
    fsys::remove_all(at("cache/kestrelbox"));
    ASSERT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
    std::optional<Holder> holder;
    if (held) holder.emplace(keyPath());
    const sys::EntryInfo damaged = sys::StatAt(sys::HeldDir::Open(names()).value, kKey).value;
    fsys::remove(keyPath() + "/notes");

    CacheStart s = Start(root);
    ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady) << ::testing::PrintToString(lines_);
    EXPECT_EQ(lines_, std::vector<std::string>{"Repairing the cached tree " + keyPath() +
                                               ", notes: missing"});
    EXPECT_EQ(s.tree.key.path(), keyPath());
    EXPECT_FALSE(s.tree.key.StillAt());
    EXPECT_FALSE(sys::StatHeld(s.tree.key).value.SameFile(damaged));
    ExpectWhole(keyPath());
    EXPECT_TRUE(LockedShared(keyPath()));
    std::vector<std::string> names = Listing(this->names());
    if (!held) {
      EXPECT_EQ(names, std::vector<std::string>{kKey});
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], kKey);
    EXPECT_TRUE(std::regex_match(names[1], std::regex(aside))) << names[1];
    const std::string old = this->names() + "/" + names[1];
    base::Result<sys::HeldDir> oldDir = sys::HeldDir::Open(old);
    ASSERT_TRUE(oldDir.ok());
    EXPECT_TRUE(sys::StatHeld(oldDir.value).value.SameFile(holder->Tree()));
    EXPECT_EQ(holder->Data(), std::string(5000, 'd'));
    EXPECT_EQ(testutil::slurp(old + "/App.app/Contents/Resources/data"), std::string(5000, 'd'));
    EXPECT_EQ(CheckTree(root, oldDir.value).value_or("(whole)"), "notes: missing");
    oldDir = {};

    CleanCache(s.tree, kKey, options_);  // still held: kept
    EXPECT_EQ(Listing(this->names()), names);
    EXPECT_EQ(holder->Data(), std::string(5000, 'd'));
    holder.reset();
    CleanCache(s.tree, kKey, options_);  // no longer held: removed
    EXPECT_EQ(Listing(this->names()), std::vector<std::string>{kKey});
    ExpectWhole(keyPath());
  }
}

// Two starts repair one held tree at once: the one that exchanges second
// finds the key already repaired, throws its own tree away and uses the
// first's, and the damaged tree is set aside once, not the first's fresh
// tree with it.
TEST_F(CacheTest, TwoRepairsOfAHeldTreeExchangeOnce) {
  Records r;
  const DirFile& root = AppTree(r);
  ASSERT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
  Holder holder(keyPath());
  fsys::remove(keyPath() + "/notes");
  static const CacheOptions* options;
  static const DirFile* tree;
  static std::optional<sys::EntryInfo> theirs;
  options = &options_;
  tree = &root;
  theirs.reset();
  pause::hook = [](const char* moment) {
    if (std::string_view(moment) != "tree durable") return;
    pause::hook = nullptr;
    CacheStart other = StartCached({"app", kKey}, *tree, *options);
    ASSERT_EQ(other.outcome, CacheStart::Outcome::kReady);
    theirs = sys::StatHeld(other.tree.key).value;
  };
  CacheStart s = Start(root);
  ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(sys::StatHeld(s.tree.key).value.SameFile(*theirs));
  EXPECT_FALSE(s.tree.key.StillAt());
  const std::vector<std::string> names = Listing(this->names());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], kKey);
  EXPECT_EQ(KindOfName(names[1]), CacheName::kSetAside);
  base::Result<sys::HeldDir> old = sys::HeldDir::Open(this->names() + "/" + names[1]);
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(sys::StatHeld(old.value).value.SameFile(holder.Tree()));
  ExpectWhole(keyPath());
}

// A tree set aside under the key's own name is never taken for the key: a
// start with nothing else there writes the key afresh, and clean-up removes
// a set-aside tree however recently it was used, when no start holds it,
// and keeps it, however old, while one does.
TEST_F(CacheTest, ASetAsideTreeIsNeverTakenForAKey) {
  Records r;
  const DirFile& root = AppTree(r);
  ASSERT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
  const std::string key = kKey, other = kOtherKey;
  const std::string fresh = key + ".old-123456789", aged = other + ".old-987654321";
  fsys::rename(keyPath(), names() + "/" + fresh);
  const sys::EntryInfo setAside = sys::StatAt(sys::HeldDir::Open(names()).value, fresh).value;
  EXPECT_EQ(KindOfName(fresh), CacheName::kSetAside);

  CacheStart s = Start(root);
  ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_FALSE(sys::StatHeld(s.tree.key).value.SameFile(setAside));
  EXPECT_EQ(Listing(names()), (std::vector<std::string>{key, fresh}));

  fsys::create_directories(names() + "/" + aged + "/sub");
  const struct timespec t[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (names() + "/" + aged).c_str(), t, 0), 0);
  {
    const int holding = ::open((names() + "/" + aged).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(holding, LOCK_SH), 0);
    CleanCache(s.tree, kKey, options_);
    ::close(holding);
  }
  EXPECT_EQ(Listing(names()), (std::vector<std::string>{key, aged}));
  CleanCache(s.tree, kKey, options_);
  EXPECT_EQ(Listing(names()), std::vector<std::string>{key});
  ExpectWhole(keyPath());
}

// A cache directory that is another user's, writable by others, or a link
// is refused with one line and nothing is written inside it; the start
// falls back to TMPDIR.
TEST_F(CacheTest, RefusesDirectoriesThatAreNotPrivate) {
  Records r;
  const DirFile& root = AppTree(r);
  const uid_t other = 12345;
  ASSERT_EQ(::mkdir(at("elsewhere").c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string refused;  // the directory nothing may be written in
    std::string why;
  } cases[] = {
      {"a base of another user's", [&] { options_.user = other; }, at("cache"),
       at("cache") + ": owned by uid 0, not by uid 12345"},
      {"a base writable by the group", [&] { ::chmod(at("cache").c_str(), 0770); }, at("cache"),
       at("cache") + ": writable by group or others (mode 0770)"},
      {"kestrelbox/ of another user's",
       [&] {
         fsys::create_directory(at("cache/kestrelbox"));
         ::chmod(at("cache/kestrelbox").c_str(), 0700);
         ::chown(at("cache/kestrelbox").c_str(), other, other);
       },
       at("cache/kestrelbox"), at("cache/kestrelbox") + ": owned by uid 12345, not by uid 0"},
      {"kestrelbox/ writable by others",
       [&] {
         fsys::create_directory(at("cache/kestrelbox"));
         ::chmod(at("cache/kestrelbox").c_str(), 0757);
       },
       at("cache/kestrelbox"), at("cache/kestrelbox") + ": writable by group or others (mode 0757)"},
      {"a link in kestrelbox/'s place",
       [&] { fsys::create_directory_symlink(at("elsewhere"), at("cache/kestrelbox")); },
       at("elsewhere"), at("cache/kestrelbox") + ": a symbolic link"},
      {"a link in the launcher's place",
       [&] {
         fsys::create_directory(at("cache/kestrelbox"));
         ::chmod(at("cache/kestrelbox").c_str(), 0700);
         fsys::create_directory_symlink(at("elsewhere"), names());
       },
       at("elsewhere"), names() + ": a symbolic link"},
      {"a link in the key's place",
       [&] {
         fsys::create_directories(names());
         ::chmod(at("cache/kestrelbox").c_str(), 0700);
         ::chmod(names().c_str(), 0700);
         fsys::create_directory_symlink(at("elsewhere"), keyPath());
       },
       at("elsewhere"), keyPath() + ": a symbolic link"},
      {"a key writable by the group",
       [&] {
         fsys::create_directories(keyPath());
         ::chmod(at("cache/kestrelbox").c_str(), 0700);
         ::chmod(names().c_str(), 0700);
         ::chmod(keyPath().c_str(), 0770);
       },
       keyPath(), keyPath() + ": writable by group or others (mode 0770)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(at("cache"));
    ASSERT_EQ(::mkdir(at("cache").c_str(), 0700), 0);
    options_.user = ::geteuid();
    c.set();
    const std::vector<std::string> before = Listing(c.refused);
    CacheStart s = Start(root);
    EXPECT_EQ(s.outcome, CacheStart::Outcome::kFallBack);
    EXPECT_EQ(lines_, std::vector<std::string>{"Not using the cache, " + c.why +
                                               "; extracting into TMPDIR"});
    EXPECT_EQ(Listing(c.refused), before);
  }
}

// A missing base is made, 0700, but only in a directory of the user's that
// no one else may write to.
TEST_F(CacheTest, MakesAMissingBaseOnlyInAPrivateDirectory) {
  Records r;
  const DirFile& root = AppTree(r);
  options_.xdgCacheHome = "";
  EXPECT_EQ(Start(root).outcome, CacheStart::Outcome::kReady);
  EXPECT_EQ(testutil::modeOf(at("home/.cache")), 0700u);
  EXPECT_TRUE(fsys::exists(at("home/.cache/kestrelbox/app/") + kKey + "/App.app"));

  ASSERT_EQ(::mkdir(at("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  options_.xdgCacheHome = at("open/cache");
  EXPECT_EQ(Start(root).outcome, CacheStart::Outcome::kFallBack);
  EXPECT_EQ(lines_, std::vector<std::string>{"Not using the cache, " + at("open") +
                                             ": writable by group or others (mode 0777); "
                                             "extracting into TMPDIR"});
  EXPECT_EQ(Listing(at("open")), std::vector<std::string>{});
}

// Another start publishes the key while this one is still writing: this
// one's tree is thrown away and the published one used.
TEST_F(CacheTest, UsesTheTreeAnotherStartPublishedFirst) {
  Records r;
  const DirFile& root = AppTree(r);
  static const CacheOptions* options;
  static const DirFile* tree;
  static sys::EntryInfo theirs;
  options = &options_;
  tree = &root;
  pause::hook = [](const char* moment) {
    if (std::string_view(moment) != "tree durable") return;
    pause::hook = nullptr;
    CacheStart other = StartCached({"app", kKey}, *tree, *options);
    ASSERT_EQ(other.outcome, CacheStart::Outcome::kReady);
    theirs = sys::StatHeld(other.tree.key).value;
  };
  CacheStart s = Start(root);
  ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
  EXPECT_TRUE(sys::StatHeld(s.tree.key).value.SameFile(theirs));
  EXPECT_EQ(Listing(names()), std::vector<std::string>{kKey});
  ExpectWhole(keyPath());
}

// A payload that does not decode fails the start with the decoder's line
// and leaves nothing behind.
TEST_F(CacheTest, DamagedPayloadFailsAndLeavesNothing) {
  Records r;
  const DirFile* root = r.Dir("res", 0755, {r.Dir("App.app", 0755, {}), r.Damaged("bad")});
  CacheStart s = Start(*root);
  EXPECT_EQ(s.outcome, CacheStart::Outcome::kFailed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(Listing(names()), std::vector<std::string>{});
}

// Clean-up removes what other starts left behind and keys unused for a
// week, and nothing else: not the key in use, however old, not a key used
// less than a week ago, not a staging directory still being written (its
// lock held), not a link or a file shaped as a key, not other names, and
// not what a link in an old tree leads to.
TEST_F(CacheTest, CleanUpRemovesOnlyWhatIsLeftAndOld) {
  Records r;
  const DirFile& root = AppTree(r);
  CacheStart s = Start(root);
  ASSERT_EQ(s.outcome, CacheStart::Outcome::kReady);
  const std::string n = names();
  const std::string key = kKey, other = kOtherKey;
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string c = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
  ASSERT_EQ(::mkdir(at("outside").c_str(), 0755), 0);
  std::ofstream(at("outside/precious")) << "keep me";
  auto dir = [&](const std::string& name, std::int64_t age) {
    fsys::create_directories(n + "/" + name + "/sub");
    std::ofstream(n + "/" + name + "/sub/file") << name;
    ::chmod((n + "/" + name + "/sub").c_str(), 0500);
    const struct timespec t[2] = {{options_.now - age, 0}, {options_.now - age, 0}};
    ::utimensat(AT_FDCWD, (n + "/" + name).c_str(), t, 0);
  };
  const std::int64_t day = 24 * 3600;
  fsys::create_directories(n + "/" + other);
  fsys::create_directory_symlink(at("outside"), n + "/" + other + "/sub2");
  dir(other, 8 * day);                      // unused for eight days: removed
  dir(a, 6 * day);                          // used six days ago: kept
  dir(key + ".partial-1", 0);               // its writer gone: removed
  dir(key + ".partial-2", 0);               // still being written: kept
  dir(b + ".old-3", 0);                     // set aside: removed
  dir("notes", 30 * day);                   // another name: kept
  dir(c + ".partial-x", 30 * day);          // not quite a staging name: kept
  fsys::create_directory_symlink(at("outside"), n + "/" + c);  // a link: kept
  std::ofstream(n + "/" + b) << "a file";                      // a file: kept
  const struct timespec t[2] = {{options_.now - 30 * day, 0}, {options_.now - 30 * day, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, keyPath().c_str(), t, 0), 0);  // in use however old
  const int writing = ::open((n + "/" + key + ".partial-2").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);

  CleanCache(s.tree, kKey, options_);
  ::close(writing);
  EXPECT_EQ(Listing(n), (std::vector<std::string>{key, key + ".partial-2", a, b, c,
                                                  c + ".partial-x", "notes"}));
  ExpectWhole(keyPath());
  EXPECT_EQ(Listing(at("outside")), std::vector<std::string>{"precious"});
  EXPECT_EQ(testutil::slurp(at("outside/precious")), "keep me");
}

}  // namespace
}  // namespace extract
