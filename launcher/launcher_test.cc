#include "launcher/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filestore/static.h"
#include "launcher/platform.h"
#include "tools/embed/encode.h"

namespace kestrelbox {
namespace {

namespace fsys = std::filesystem;
using filestore::DirFile;
using filestore::FileMode;
using filestore::ModeDir;

TEST(JoinTest, MapsStorePathsBelowDest) {
  struct Case {
    const char* dest;
    const char* baseName;
    const char* fileName;
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/kb", "/res", "App.app", "/tmp/kb/App.app"},
      {"/tmp/kb", "/res/App.app/Contents", "Info.plist",
       "/tmp/kb/App.app/Contents/Info.plist"},
      // Only the first four characters are looked at.
      {"/tmp/kb", "/resX", "y", "/tmp/kb/X/y"},
      {"/tmp/kb", "/resources/a", "b", "/tmp/kb/ources/a/b"},
      // A path outside "/res" keeps all of itself.
      {"/tmp/kb", "/other/res", "f", "/tmp/kb/other/res/f"},
      {"/tmp/kb/", "/res/", "a", "/tmp/kb/a"},
      {"kb", "/res/App.app", "x", "kb/App.app/x"},
      {"./kb/../kb2", "/res", "a", "kb2/a"},
      {"", "/res", "App.app", "App.app"},
      // An empty dest leaves the store path rooted.
      {"", "/res/App.app", "x", "/App.app/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join(c.dest, c.baseName, c.fileName), c.want)
        << "join(\"" << c.dest << "\", \"" << c.baseName << "\", \""
        << c.fileName << "\")";
  }
}

// Records for a small tree, with storage that outlives the call of New.
class Records {
 public:
  const DirFile* File(std::string_view path, FileMode perm,
                      std::string_view content) {
    std::string_view p = keep(std::string(path));
    std::string_view text = keep(embed::EncodeContent(
        {reinterpret_cast<const std::uint8_t*>(content.data()),
         content.size()},
        6));
    return &records_.emplace_back(DirFile{
        .Path = p,
        .Name = p.substr(p.rfind('/') + 1),
        .Size = static_cast<std::int64_t>(content.size()),
        .Mode = perm,
        .ModTime = 1538404306,
        .IsDir = false,
        .Compressed = text,
        .Files = {},
    });
  }

  const DirFile* Dir(std::string_view path, FileMode perm,
                     std::vector<const DirFile*> children) {
    std::string_view p = keep(std::string(path));
    return &records_.emplace_back(DirFile{
        .Path = p,
        .Name = p.substr(p.rfind('/') + 1),
        .Size = 96,
        .Mode = ModeDir | perm,
        .ModTime = 1538404306,
        .IsDir = true,
        .Compressed = "\n",
        .Files = std::move(children),
    });
  }

 private:
  std::string_view keep(std::string s) { return texts_.emplace_back(std::move(s)); }

  std::deque<std::string> texts_;
  std::deque<DirFile> records_;
};

// One entry of the tree below, as it must stand on disk after extraction.
struct Entry {
  const char* rel;  // below the extraction directory
  bool isDir;
  mode_t perm;
  std::string content;
};

const std::string kPlist("<plist>\0\xff</plist>\n", 18);

// The tree as it lands on disk, in the order it is written: depth-first,
// siblings in byte order ("App.app" < "Empty" < "_under" < "profile").
const std::vector<Entry>& extractedTree() {
  static const std::vector<Entry> tree = {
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

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh scratch directory with mode 0700, removed afterwards, and the
// umask at 022, restored afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string templ = (fsys::temp_directory_path() / "launcher_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dist_ = templ;
  }

  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    fsys::remove_all(dist_, ec);
  }

  std::string at(std::string_view rel) const { return dist_ + "/" + std::string(rel); }

  mode_t oldMask_ = 0;
  std::string dist_;
};

// A store holding the tree above, its records deliberately out of order,
// and a scratch directory to extract it into.
class ExtractTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();

    Records r;
    const DirFile* run = r.File("/res/App.app/Contents/MacOS/run", 0755,
                                "#!/bin/sh\nexit 0\n");
    const DirFile* macos = r.Dir("/res/App.app/Contents/MacOS", 0755, {run});
    const DirFile* plist = r.File("/res/App.app/Contents/Info.plist", 0644, kPlist);
    const DirFile* contents = r.Dir("/res/App.app/Contents", 0755, {macos, plist});
    const DirFile* app = r.Dir("/res/App.app", 0755, {contents});
    const DirFile* empty = r.Dir("/res/Empty", 0777, {});
    const DirFile* under = r.File("/res/_under", 0600, "");
    const DirFile* profile = r.File("/res/profile", 0777, "server=print.example\n");
    const DirFile* root = r.Dir("/res", 0777, {profile, under, app, empty});

    filestore::Config config{.UseStaticFiles = true,
                             .FallbackToDisk = false,
                             .AbsPkgPath = "/unused"};
    base::Result<filestore::Files> built = filestore::New(config, *root);
    ASSERT_TRUE(built.ok()) << built.err->Text();
    fs_ = std::move(built.value);
  }

  filestore::Files fs_;
};

TEST_F(ExtractTest, WritesTheTreeWithItsModesLessTheUmask) {
  // 0 keeps every mode as recorded; 022 and 077 take bits off some modes
  // and not others.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    fsys::remove_all(dist_);
    ASSERT_EQ(::mkdir(dist_.c_str(), 0700), 0);
    ::umask(mask);

    base::Status err = create(fs_, dist_, "/res");
    ASSERT_FALSE(err) << err->Text();

    // The root's own 0777 is never applied.
    EXPECT_EQ(modeOf(dist_), 0700u);
    std::vector<std::string> want;
    for (const Entry& e : extractedTree()) {
      want.push_back(e.rel);
      std::string path = at(e.rel);
      EXPECT_EQ(fsys::is_directory(fsys::symlink_status(path)), e.isDir) << e.rel;
      EXPECT_EQ(modeOf(path), e.perm & ~mask) << e.rel;
      if (!e.isDir) {
        EXPECT_EQ(slurp(path), e.content) << e.rel;
      }
    }
    // Nothing else was written, and the empty directory stays empty.
    std::vector<std::string> got;
    for (const auto& d : fsys::recursive_directory_iterator(dist_)) {
      got.push_back(fsys::relative(d.path(), dist_).string());
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A blocker of the wrong kind at one path makes extraction fail there.
// What was written before it stays and nothing after it is written, which
// shows the order: depth-first, siblings in byte order.
TEST_F(ExtractTest, StopsAtTheFirstFailureInWriteOrder) {
  struct Case {
    const char* blocked;
    bool blockWithDir;  // else a file stands at the path
    std::string want;   // message, "%s" standing for the extraction dir
  };
  const std::string eisdir = std::strerror(EISDIR);
  const std::string enotdir = std::strerror(ENOTDIR);
  const Case cases[] = {
      {"App.app/Contents/Info.plist", true,
       "error crating file '%s/App.app/Contents/Info.plist', open "
       "%s/App.app/Contents/Info.plist: " + eisdir + " "},
      {"App.app/Contents/MacOS", false,
       "error crating dir '%s/App.app/Contents/MacOS', mkdir "
       "%s/App.app/Contents/MacOS: " + enotdir + " "},
      {"Empty", false,
       "error crating dir '%s/Empty', mkdir %s/Empty: " + enotdir + " "},
      {"_under", true,
       "error crating file '%s/_under', open %s/_under: " + eisdir + " "},
      {"profile", true,
       "error crating file '%s/profile', open %s/profile: " + eisdir + " "},
  };
  const auto& tree = extractedTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    fsys::remove_all(dist_);
    ASSERT_EQ(::mkdir(dist_.c_str(), 0700), 0);
    std::string blocker = at(c.blocked);
    fsys::create_directories(fsys::path(blocker).parent_path());
    if (c.blockWithDir) {
      fsys::create_directory(blocker);
    } else {
      std::ofstream(blocker) << "in the way";
    }

    base::Status err = create(fs_, dist_, "/res");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), std::regex_replace(c.want, std::regex("%s"), dist_));

    bool before = true;
    for (const Entry& e : tree) {
      if (std::string_view(e.rel) == c.blocked) {
        before = false;
        continue;
      }
      EXPECT_EQ(fsys::exists(fsys::symlink_status(at(e.rel))), before) << e.rel;
    }
  }
}

TEST_F(ExtractTest, AcceptsExistingEntriesAndKeepsTheirModes) {
  ASSERT_EQ(::mkdir(at("App.app").c_str(), 0700), 0);
  {
    std::ofstream(at("profile")) << "an older and much longer profile text\n";
  }
  ASSERT_EQ(::chmod(at("profile").c_str(), 0640), 0);

  base::Status err = create(fs_, dist_, "/res");
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(modeOf(at("App.app")), 0700u);
  EXPECT_EQ(modeOf(at("profile")), 0640u);
  EXPECT_EQ(slurp(at("profile")), "server=print.example\n");
}

TEST_F(ExtractTest, ReportsStoreAndFileSystemErrors) {
  struct Case {
    std::string got;
    std::string want;
  };
  auto text = [](const base::Status& s) {
    return s ? s->Text() : std::string("<success>");
  };
  const Case cases[] = {
      {text(create(fs_, dist_, "/res/missing")),
       "error reading dir '/res/missing', file does not exist"},
      {text(create(fs_, dist_, "/res/")),
       "error reading dir '/res/', file does not exist"},
      {text(create(fs_, dist_, "/res/profile")),
       "error reading dir '/res/profile', not a directory"},
      // copyFile passes errors on unchanged.
      {text(copyFile(fs_, "/res/missing", at("x"), 0644)), "file does not exist"},
      {text(copyFile(fs_, "/res/profile", at("no/such/x"), 0644)),
       "open " + at("no/such/x") + ": " + std::strerror(ENOENT)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ExtractTest, CopyFileIgnoresTheDirectoryBit) {
  ::umask(0);
  base::Status err = copyFile(fs_, "/res/profile", at("p"), ModeDir | 0751);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_TRUE(fsys::is_regular_file(at("p")));
  EXPECT_EQ(modeOf(at("p")), 0751u);
}

// A random source that hands out the values in `draws` as eight big-endian
// bytes, repeating the last one, and counts its calls.
struct ScriptedRandom {
  std::vector<std::uint64_t> draws;
  int calls = 0;

  RandomSource source() {
    return [this](std::span<std::uint8_t> out) -> base::Status {
      std::uint64_t v = draws[std::min<std::size_t>(calls, draws.size() - 1)];
      ++calls;
      for (std::size_t i = out.size(); i-- > 0; v >>= 8) out[i] = v & 0xff;
      return std::nullopt;
    };
  }
};

using TempDirTest = ScratchDirTest;

TEST_F(TempDirTest, NamesNineDigitsAndSkipsTakenNames) {
  // A taken name, holding something that must stay untouched.
  ASSERT_EQ(::mkdir(at("kestrelbox000000042").c_str(), 0755), 0);
  std::ofstream(at("kestrelbox000000042/mark")) << "mine";

  // 1000000042 wraps around to the taken name; 7 gives a fresh one.
  ScriptedRandom r{{42, 1000000042, 7}};
  base::Result<std::string> got = MakeTempDir(dist_ + "//", "kestrelbox", r.source());
  ASSERT_TRUE(got.ok()) << got.err->Text();
  EXPECT_EQ(got.value, dist_ + "/kestrelbox000000007");
  EXPECT_EQ(r.calls, 3);
  EXPECT_TRUE(fsys::is_empty(got.value));
  EXPECT_EQ(modeOf(at("kestrelbox000000042")), 0755u);
  EXPECT_EQ(slurp(at("kestrelbox000000042/mark")), "mine");
}

// The directory is made private, not given the umask's default: under
// umask 0 a directory made with 0777 would be open to everyone.
TEST_F(TempDirTest, IsPrivateUnderEveryUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    ::umask(mask);
    base::Result<std::string> got = MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(got.ok()) << got.err->Text();
    EXPECT_EQ(modeOf(got.value), 0700u);
  }
}

TEST_F(TempDirTest, GivesUpAfterEveryNameIsTaken) {
  ASSERT_EQ(::mkdir(at("kestrelbox999999999").c_str(), 0755), 0);
  ScriptedRandom r{{999999999}};
  base::Result<std::string> got = MakeTempDir(dist_, "kestrelbox", r.source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "mkdir " + at("kestrelbox999999999") + ": " +
                                 std::strerror(EEXIST));
  EXPECT_EQ(r.calls, kTempDirAttempts);
  // Nothing was made or reused.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dist_), {}), 1);
  EXPECT_TRUE(fsys::is_empty(at("kestrelbox999999999")));
  EXPECT_EQ(modeOf(at("kestrelbox999999999")), 0755u);
}

TEST_F(TempDirTest, StopsAtOtherErrors) {
  ScriptedRandom r{{5}};
  base::Result<std::string> got =
      MakeTempDir(at("missing"), "kestrelbox", r.source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "mkdir " + at("missing/kestrelbox000000005") +
                                 ": " + std::strerror(ENOENT));
  EXPECT_EQ(r.calls, 1);

  RandomSource broken = [](std::span<std::uint8_t>) -> base::Status {
    return base::Error("getentropy: Function not implemented");
  };
  got = MakeTempDir(dist_, "kestrelbox", broken);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "getentropy: Function not implemented");
  EXPECT_TRUE(fsys::is_empty(dist_));
}

TEST_F(TempDirTest, SecureRandomGivesFreshNames) {
  base::Result<std::string> a = MakeTempDir(dist_, "kestrelbox");
  base::Result<std::string> b = MakeTempDir(dist_, "kestrelbox");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex name(std::regex_replace(dist_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/kestrelbox[0-9]{9}");
  EXPECT_TRUE(std::regex_match(a.value, name)) << a.value;
  EXPECT_TRUE(std::regex_match(b.value, name)) << b.value;
  EXPECT_NE(a.value, b.value);
}

// LookPath searches PATH like a shell: in order, an empty element meaning
// the current directory, skipping what cannot be executed.
TEST_F(ScratchDirTest, LookPathFindsTheFirstExecutable) {
  for (const char* d : {"plain", "dir/open", "good", "also"}) fsys::create_directories(at(d));
  for (const char* f : {"plain/open", "good/open", "also/open"}) {
    std::ofstream(at(f)) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(at(f).c_str(), std::string_view(f) == "plain/open" ? 0644 : 0755), 0);
  }
  const std::string notFound = "exec: \"open\": executable file not found in $PATH";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {at("plain") + ":" + at("dir") + ":" + at("good") + ":" + at("also"),
       at("good/open")},
      {at("plain") + "::" + at("also"), "./open"},
      {at("plain") + ":", "./open"},
      {at("plain") + ":" + at("dir"), notFound},
      {"", notFound},
  };
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  fsys::path oldCwd = fsys::current_path();
  fsys::current_path(at("good"));
  for (const Case& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    base::Result<std::string> got = LookPath("open");
    EXPECT_EQ(got.ok() ? got.value : got.err->Text(), c.want) << "PATH=" << c.path;
  }
  fsys::current_path(oldCwd);
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace kestrelbox
