#include "launcher/launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
        .Compressed = {&chunks_.emplace_back(text), 1},
        .Files = {},
    });
  }

  const DirFile* Link(std::string_view path, std::string_view target) {
    std::string_view p = keep(std::string(path));
    return &records_.emplace_back(DirFile{
        .Path = p,
        .Name = p.substr(p.rfind('/') + 1),
        .Size = static_cast<std::int64_t>(target.size()),
        .Mode = filestore::ModeSymlink | 0777,
        .ModTime = 1538404306,
        .IsDir = false,
        .Compressed = {},
        .Files = {},
        .Target = keep(std::string(target)),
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
        .Compressed = {},
        .Files = lists_.emplace_back(Copies(children)),
    });
  }

 private:
  std::string_view keep(std::string s) { return texts_.emplace_back(std::move(s)); }
  // A directory's children lie side by side in one array.
  static std::vector<DirFile> Copies(const std::vector<const DirFile*>& children) {
    std::vector<DirFile> out;
    for (const DirFile* c : children) out.push_back(*c);
    return out;
  }

  std::deque<std::string> texts_;
  std::deque<std::string_view> chunks_;
  std::deque<std::vector<DirFile>> lists_;
  std::deque<DirFile> records_;
};

// One entry of a tree, as it must stand on disk after extraction.
struct Entry {
  std::string rel;  // below the extraction directory
  bool isDir;
  mode_t perm;
  std::string content;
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

// A store whose "/res" (mode 0777) holds `tree`. Each directory's children
// are recorded in the reverse of the tree's order, so that the byte order
// of the extraction is the extraction's own doing.
filestore::Files storeOf(const Tree& tree) {
  static std::deque<Records> kept;
  Records& r = kept.emplace_back();
  std::function<const DirFile*(const std::string&, mode_t)> dir =
      [&](const std::string& path, mode_t perm) {
        std::vector<const DirFile*> children;
        for (auto e = tree.rbegin(); e != tree.rend(); ++e) {
          std::string full = "/res/" + e->rel;
          if (full.rfind('/') != path.size() || !full.starts_with(path + "/")) continue;
          children.push_back(e->isDir ? dir(full, e->perm)
                                      : r.File(full, e->perm, e->content));
        }
        return r.Dir(path, perm, children);
      };
  const DirFile* root = dir("/res", 0777);
  filestore::Config config{.UseStaticFiles = true,
                           .FallbackToDisk = false,
                           .AbsPkgPath = "/unused"};
  base::Result<filestore::Files> built = filestore::New(config, *root);
  EXPECT_TRUE(built.ok()) << built.err->Text();
  return std::move(built.value);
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

// Text of `n` bytes that compresses only somewhat, different for each
// `seed`.
std::string textOf(std::size_t n, unsigned seed) {
  std::string out;
  for (unsigned i = seed; out.size() < n; i = i * 1103515245u + 12345u) {
    out += std::to_string(i % 100003) + (i % 3 == 0 ? "\n" : " ");
  }
  out.resize(n);
  return out;
}

// Many small files in a few directories, in the order they are written,
// with a file of many pieces among them when `large` is not 0.
Tree manySmallFiles(std::size_t large) {
  Tree tree;
  for (char d : std::string("abc")) {
    tree.push_back({std::string(1, d), true, 0755, ""});
    for (int i = 10; i < 30; ++i) {
      std::string rel = std::string(1, d) + "/f" + std::to_string(i);
      tree.push_back({rel, false, 0644, textOf(static_cast<std::size_t>(i * 7 % 41), i + d)});
      if (d == 'b' && i == 20 && large != 0) {
        tree.push_back({rel + "big", false, 0600, textOf(large, 7)});
      }
    }
  }
  return tree;
}

// Checks that `dir` holds exactly `tree`, every entry of its kind, with its
// mode less `mask` and, for a file, its bytes.
void expectTree(const std::string& dir, const Tree& tree, mode_t mask) {
  std::vector<std::string> want;
  for (const Entry& e : tree) {
    want.push_back(e.rel);
    std::string path = dir + "/" + e.rel;
    EXPECT_EQ(fsys::is_directory(fsys::symlink_status(path)), e.isDir) << e.rel;
    EXPECT_EQ(modeOf(path), e.perm & ~mask) << e.rel;
    if (!e.isDir) { EXPECT_EQ(slurp(path), e.content) << e.rel; }
  }
  std::vector<std::string> got;
  for (const auto& d : fsys::recursive_directory_iterator(dir)) {
    got.push_back(fsys::relative(d.path(), dir).string());
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The user the launcher runs as in these tests: nobody when the tests run
// as root, whom no permission stops; else the user running them.
struct User {
  uid_t uid;
  gid_t gid;
};

User launcherUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

// Runs `body` in a child process as `user`, under the file-creation mask
// `mask`, and returns the text it returns.
std::string runAs(User user, mode_t mask, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    if (::geteuid() != user.uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
         ::setuid(user.uid) != 0)) {
      text = std::string("cannot change user: ") + std::strerror(errno);
    } else {
      ::umask(mask);
      text = body();
    }
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status)) return "child failed";
  return text;
}

// A fresh scratch directory with mode 0755 (so that the launcher's user can
// reach it), removed afterwards, and the umask at 022, restored afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string templ = (fsys::temp_directory_path() / "launcher_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dist_ = templ;
    ASSERT_EQ(::chmod(dist_.c_str(), 0755), 0);
  }

  void TearDown() override {
    ::umask(oldMask_);
    // Directories left without write permission for their owner.
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(dist_, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        ::chmod(it->path().c_str(), 0700);
      }
    }
    fsys::remove_all(dist_, ec);
  }

  std::string at(std::string_view rel) const { return dist_ + "/" + std::string(rel); }

  // A directory below the scratch directory that `user` owns, with `perm`.
  std::string dirFor(std::string_view rel, User user, mode_t perm) {
    std::string path = at(rel);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), perm), 0) << path;
    return path;
  }

  mode_t oldMask_ = 0;
  std::string dist_;
};

// The small tree above in a store, and a scratch directory to extract it
// into.
class ExtractTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs_ = storeOf(extractedTree());
  }

  filestore::Files fs_;
};

// Each tree lands byte- and mode-equal as the launcher's user writes it,
// under a mask that takes away others' writing (022) and one that takes
// away everyone's, the owner's included (0222), in an extraction directory
// that is exactly 0700 under both. Directories that deny their owner
// writing are filled before they get their modes.
TEST_F(ScratchDirTest, WritesEachTreeAsItsUserWould) {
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
  const User user = launcherUser();
  for (const Case& c : cases) {
    filestore::Files fs = storeOf(c.tree);
    for (mode_t mask : {mode_t{022}, mode_t{0222}}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", umask 0" << std::oct << mask);
      std::string tmp = dirFor(std::string(c.name) + std::to_string(mask),
                               user, 0700);
      std::string got = runAs(user, mask, [&]() -> std::string {
        base::Result<HeldDir> made = MakeTempDir(tmp, "kestrelbox");
        if (!made.ok()) return made.err->Text();
        if (base::Status err = create(fs, made.value, "/res")) return err->Text();
        return made.value.path();
      });
      ASSERT_EQ(fsys::path(got).parent_path(), tmp) << got;
      EXPECT_EQ(modeOf(got), 0700u);
      expectTree(got, c.tree, mask);
    }
  }
}

// A failure in the middle of the tree ends the extraction exactly there:
// the file system's error for a file too large to write (a limit on file
// size, in a child). Every file before it is whole, the failing file holds
// what was written of it, and nothing after it is written.
TEST_F(ScratchDirTest, StopsMidTreeAtAFileTooLargeToWrite) {
  constexpr std::size_t kLimit = 1000;  // bytes a file may have
  const User user = launcherUser();
  const Tree tree = manySmallFiles(5000);
  const std::string failing = "b/f20big";
  filestore::Files fs = storeOf(tree);
  base::Result<std::vector<std::uint8_t>> whole = fs.ReadFile("/res/" + failing);
  ASSERT_TRUE(whole.ok());
  const std::string head(whole.value.begin(), whole.value.end());
  ASSERT_GT(head.size(), kLimit);

  const std::string tmp = dirFor("mid", user, 0700);
  const std::string dist = tmp + "/x";
  std::string got = runAs(user, 022, [&]() -> std::string {
    if (::mkdir(dist.c_str(), 0700) != 0) return "mkdir";
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {kLimit, kLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit";
    base::Status err = create(fs, dist, "/res");
    return err ? err->Text() : "<success>";
  });
  const std::string path = dist + "/" + failing;
  EXPECT_EQ(got, "error crating file '" + path + "', write " + path + ": " +
                     std::strerror(EFBIG) + " ");
  EXPECT_EQ(slurp(path), head.substr(0, kLimit));
  bool before = true;
  for (const Entry& e : tree) {
    SCOPED_TRACE(e.rel);
    const std::string at = dist + "/" + e.rel;
    if (e.rel == failing) {
      before = false;
    } else if (before && !e.isDir) {
      EXPECT_EQ(slurp(at), e.content);
    } else if (!before && !failing.starts_with(e.rel + "/")) {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(at)));
    }
  }
  EXPECT_FALSE(before);
}

// An entry that already exists in the fresh directory can only be a name
// the file system takes for another (two names differing in case on a
// case-insensitive file system; here, the same name twice in the store):
// whatever stands there, nothing is overwritten, entered or followed, and
// extraction stops there. What was written before it stays and nothing
// after it is written, which shows the order (depth-first, siblings in
// byte order); the directories it was in keep the mode they were made
// with, 0700.
TEST_F(ExtractTest, StopsAtAnEntryThatExists) {
  enum Blocker { kTwin, kDir, kFile, kLink };
  struct Case {
    std::string blocked;
    Blocker blocker;
    std::string want;  // message, "%s" standing for the extraction dir
  };
  const std::string eexist = std::strerror(EEXIST);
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
  };
  const std::string outside = at("outside");
  const std::string dist = at("dist");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked + " blocked by " + "tdfl"[c.blocker]);
    fsys::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/f") << "outside";
    fsys::remove_all(dist);
    ASSERT_EQ(::mkdir(dist.c_str(), 0700), 0);
    const std::string blocker = dist + "/" + c.blocked;
    Tree tree = extractedTree();
    if (c.blocker == kTwin) {
      tree.push_back(*std::find_if(tree.begin(), tree.end(),
                                   [&](const Entry& e) { return e.rel == c.blocked; }));
    } else if (c.blocker == kDir) {
      fsys::create_directory(blocker);
    } else if (c.blocker == kFile) {
      std::ofstream(blocker) << "in the way";
    } else {
      fsys::create_symlink(c.blocked == "Empty" ? outside : outside + "/f", blocker);
    }
    filestore::Files fs = storeOf(tree);

    base::Status err = create(fs, dist, "/res");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), std::regex_replace(c.want, std::regex("%s"), dist));

    // The blocker, and what a link leads to, are as they were.
    EXPECT_EQ(fsys::symlink_status(blocker).type(),
              c.blocker == kFile   ? fsys::file_type::regular
              : c.blocker == kLink ? fsys::file_type::symlink
              : c.blocker == kDir  ? fsys::file_type::directory
                                   : fsys::file_type::regular);
    if (c.blocker == kFile) { EXPECT_EQ(slurp(blocker), "in the way"); }
    if (c.blocker == kDir) { EXPECT_TRUE(fsys::is_empty(blocker)); }
    EXPECT_EQ(std::distance(fsys::directory_iterator(outside), {}), 1);
    EXPECT_EQ(slurp(outside + "/f"), "outside");

    bool before = true;
    for (const Entry& e : extractedTree()) {
      std::string path = dist + "/" + e.rel;
      if (e.rel == c.blocked) {
        before = false;
        if (c.blocker == kTwin) { EXPECT_EQ(slurp(path), e.content); }
      } else if (c.blocked.starts_with(e.rel + "/")) {
        EXPECT_EQ(modeOf(path), 0700u) << e.rel;  // not finished
      } else if (before) {
        EXPECT_EQ(modeOf(path), e.perm & ~022u) << e.rel;
      } else {
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(path))) << e.rel;
      }
    }
  }
}

// A link of the store is written as a link with the same target, in its
// place in the order, whatever it leads to (here a file written after it);
// a name the file system already holds stops the extraction there, in the
// form every other collision takes, and nothing is followed.
TEST_F(ExtractTest, WritesLinksAsLinksAndStopsAtOneThatExists) {
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "the link twice" : "each once");
    Records r;
    const DirFile* f = r.File("/res/A/f", 0644, "bytes");
    const DirFile* current = r.Link("/res/Current", "A");
    std::vector<const DirFile*> top = {r.Link("/res/0", "Current/f"), current,
                                       r.Dir("/res/A", 0755, {f})};
    if (twin) top.push_back(current);
    filestore::Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                             .AbsPkgPath = "/unused"};
    base::Result<filestore::Files> fs = filestore::New(config, *r.Dir("/res", 0755, top));
    ASSERT_TRUE(fs.ok());
    const std::string dist = at(twin ? "twin" : "once");
    ASSERT_EQ(::mkdir(dist.c_str(), 0700), 0);

    base::Status err = create(fs.value, dist, "/res");
    if (twin) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), "error crating file '" + dist + "/Current', symlink " +
                                 dist + "/Current: " + std::strerror(EEXIST) + " ");
    } else {
      ASSERT_FALSE(err) << err->Text();
    }
    EXPECT_EQ(fsys::read_symlink(dist + "/0"), "Current/f");
    EXPECT_EQ(fsys::read_symlink(dist + "/Current"), "A");
    EXPECT_EQ(slurp(dist + "/0"), "bytes");
  }
}

// Outside the launcher's fresh directory, copyFile and MkdirAll take what
// exists: a directory as it is, a file truncated and written.
TEST_F(ExtractTest, CopyFileAndMkdirAllAcceptWhatExists) {
  ASSERT_EQ(::mkdir(at("App.app").c_str(), 0700), 0);
  {
    std::ofstream(at("profile")) << "an older and much longer profile text\n";
  }
  ASSERT_EQ(::chmod(at("profile").c_str(), 0640), 0);

  base::Status err = MkdirAll(at("App.app"), 0755);
  ASSERT_FALSE(err) << err->Text();
  err = copyFile(fs_, "/res/profile", at("profile"), 0777);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(modeOf(at("App.app")), 0700u);
  EXPECT_EQ(modeOf(at("profile")), 0640u);
  EXPECT_EQ(slurp(at("profile")), "server=print.example\n");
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
  const User other = launcherUser();
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "a directory in its place");
    base::Result<HeldDir> held = MakeTempDir(tmp, "kestrelbox");
    ASSERT_TRUE(held.ok()) << held.err->Text();
    const std::string path = held.value.path();
    ASSERT_FALSE(held.value.StillAt());
    const std::string moved = path + ".moved";
    const std::string theirs = path + ".theirs";
    std::string swapped = runAs(other, 022, [&]() -> std::string {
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

    base::Status err = create(fs_, held.value, "/res");
    ASSERT_FALSE(err) << err->Text();
    expectTree(moved, extractedTree(), 022);
    const std::string planted = link ? theirs : path;
    EXPECT_EQ(std::distance(fsys::directory_iterator(planted), {}), 1);
    EXPECT_EQ(slurp(planted + "/profile"), "");

    base::Status still = held.value.StillAt();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->Text(), "lstat " + path + ": not the directory held open");
  }
}

TEST_F(ExtractTest, ReportsStoreAndFileSystemErrors) {
  struct Case {
    std::string got;
    std::string want;
  };
  auto text = [](const base::Status& s) {
    return s ? s->Text() : std::string("<success>");
  };
  // A name that is not one path element is never used to make an entry.
  filestore::Files dotdot = storeOf({{"..", true, 0755, ""}});
  const std::string above = fsys::path(dist_).parent_path().string();
  const Case cases[] = {
      {text(create(dotdot, dist_, "/res")),
       "error crating dir '" + above + "', mkdir " + above + ": " +
           std::strerror(EINVAL) + " "},
      {text(create(fs_, dist_, "/res/missing")),
       "error reading dir '/res/missing', file does not exist"},
      {text(create(fs_, dist_, "/res/")),
       "error reading dir '/res/', file does not exist"},
      {text(create(fs_, dist_, "/res/profile")),
       "error reading dir '/res/profile', not a directory"},
      {text(create(fs_, at("missing"), "/res")),
       "open " + at("missing") + ": " + std::strerror(ENOENT)},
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
  base::Result<HeldDir> got = MakeTempDir(dist_ + "//", "kestrelbox", r.source());
  ASSERT_TRUE(got.ok()) << got.err->Text();
  EXPECT_EQ(got.value.path(), dist_ + "/kestrelbox000000007");
  EXPECT_EQ(r.calls, 3);
  EXPECT_TRUE(fsys::is_empty(got.value.path()));
  EXPECT_EQ(modeOf(at("kestrelbox000000042")), 0755u);
  EXPECT_EQ(slurp(at("kestrelbox000000042/mark")), "mine");
}

// The directory is exactly 0700, not given the umask's default: under
// umask 0 a directory made with 0777 would be open to everyone, and under
// 0222 or 0277 one made with 0700 would be closed to its owner's writing.
TEST_F(TempDirTest, IsExactly0700UnderEveryUmask) {
  for (mode_t mask : {0, 022, 077, 0222, 0277, 0777}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    ::umask(mask);
    base::Result<HeldDir> got = MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(got.ok()) << got.err->Text();
    EXPECT_EQ(modeOf(got.value.path()), 0700u);
  }
}

// A relative parent is taken from the working directory: the path handed
// on is absolute, and never reads as an option.
TEST_F(TempDirTest, MakesARelativeParentAbsolute) {
  ASSERT_EQ(::mkdir(at("-n").c_str(), 0755), 0);
  fsys::path oldCwd = fsys::current_path();
  fsys::current_path(dist_);
  ScriptedRandom r{{7}};
  base::Result<HeldDir> got = MakeTempDir("-n/.", "kestrelbox", r.source());
  fsys::current_path(oldCwd);
  ASSERT_TRUE(got.ok()) << got.err->Text();
  EXPECT_EQ(got.value.path(), fsys::canonical(dist_).string() + "/-n/kestrelbox000000007");
  EXPECT_TRUE(fsys::is_directory(at("-n/kestrelbox000000007")));
}

TEST_F(TempDirTest, GivesUpAfterEveryNameIsTaken) {
  ASSERT_EQ(::mkdir(at("kestrelbox999999999").c_str(), 0755), 0);
  ScriptedRandom r{{999999999}};
  base::Result<HeldDir> got = MakeTempDir(dist_, "kestrelbox", r.source());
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
  base::Result<HeldDir> got =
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
  base::Result<HeldDir> a = MakeTempDir(dist_, "kestrelbox");
  base::Result<HeldDir> b = MakeTempDir(dist_, "kestrelbox");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex name(std::regex_replace(dist_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/kestrelbox[0-9]{9}");
  EXPECT_TRUE(std::regex_match(a.value.path(), name)) << a.value.path();
  EXPECT_TRUE(std::regex_match(b.value.path(), name)) << b.value.path();
  EXPECT_NE(a.value.path(), b.value.path());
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
