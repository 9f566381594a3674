#include "system/remove_tree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>  // unshare
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace sys {
namespace {

namespace fsys = std::filesystem;
using testutil::User;

// Records the mount points a removal leaves.
class Recorder : public RemovalObserver {
 public:
  void MountPointLeft(std::string_view path) noexcept override { paths.emplace_back(path); }
  std::vector<std::string> paths;
};

// Everything below `dir`, relative to it, in order; links not followed.
std::string Listing(const std::string& dir) {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    all.push_back(it->path().lexically_relative(dir).string());
  }
  if (ec) return "cannot list " + dir + ": " + ec.message();
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& p : all) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Mounts a tmpfs on `path` in a mount namespace of the calling process's
// own, which it enters first: "" or why it could not.
std::string MountPrivateTmpfs(const std::string& path) {
#if defined(__linux__)
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=755") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
#else
  (void)path;
  return "mount namespaces are Linux's";
#endif
}

// Runs `body` in a child process: first, still as whoever runs the tests,
// `mountAt` (when not empty) gets a tmpfs in a mount namespace of the
// child's own holding the file "kept", given to `user`; then the child
// becomes `user` and `body` runs. Its text, or "skip: <why>" when no tmpfs
// could be mounted.
std::string InChild(testutil::User user, const std::string& mountAt, const std::function<std::string()>& body) {
  const auto mount = [&]() -> std::string {
    if (mountAt.empty()) return "";
    if (std::string why = MountPrivateTmpfs(mountAt); !why.empty()) return "skip: " + why;
    std::ofstream(mountAt + "/kept") << "kept";
    if (::chown(mountAt.c_str(), user.uid, user.gid) != 0 ||
        ::chown((mountAt + "/kept").c_str(), user.uid, user.gid) != 0) {
      return "chown";
    }
    return "";
  };
  // The child keeps the file-creation mask the tests run with.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return testutil::runAs(user, mask, body, mount);
}

// Whole trees removed by RemoveTree, as a user whom permissions stop:
// links are removed as themselves and what they lead to stays, directories
// without their owner's permissions go all the same, a directory other
// than the one expected is left alone, a mount point is left with what is
// mounted there (and said), and a deep tree goes with few descriptors
// left.
TEST(RemoveTreeTest, RemovesTreesByTheRules) {
  struct Case {
    const char* what;
    // Run as the user in the case's directory: makes t/ and outside/.
    const char* setup;
    // Where a tmpfs is mounted (below the case's directory), or "".
    const char* mountAt;
    // The directory whose identity is expected at t.
    const char* expected;
    // How many descriptors may be open beyond those open when it starts;
    // 0: no limit.
    int descriptors;
    // RemoveTree's error ("" for none), then the mount points it said it
    // left, then what is left below the case's directory.
    const char* err;
    const char* said;
    const char* left;
  };
  const std::string deep = [] {
    std::string d = "t";
    for (int i = 0; i < 300; ++i) d += "/d";
    return d;
  }();
  const std::string deepSetup = "mkdir outside && mkdir -p " + deep + " && echo x >" + deep + "/f && chmod 500 " + deep;
  // The rows with a mount come last: where none can be mounted, the test
  // is skipped once every other row has run.
  const Case cases[] = {
      {"links to directories and files outside",
       "mkdir -p t/a outside/d && echo kept >outside/keep && ln -s ../../outside t/a/to-outside && "
       "ln -s ../outside/keep t/to-keep && ln -s ../outside/d t/d && ln -s /nowhere t/dangling",
       "", "t", 0, "", "", "outside outside/d outside/keep"},
      {"directories of mode 0000, one inside another",
       "mkdir -p t/locked/inner outside && echo z >t/locked/inner/f && chmod 0 t/locked/inner && "
       "chmod 0 t/locked",
       "", "t", 0, "", "", "outside"},
      {"read-only directories and files, the top's mode 0000",
       "mkdir -p t/a/b outside && echo x >t/a/b/f && chmod 400 t/a/b/f && chmod 500 t/a/b && "
       "chmod 555 t/a && chmod 0 t",
       "", "t", 0, "", "", "outside"},
      {"a link in the place of the directory expected",
       "mkdir outside && echo kept >outside/keep && ln -s outside t", "", "outside", 0,
       "remove @/t: not the directory expected", "", "outside outside/keep t"},
      {"another directory than the one expected",
       "mkdir -p t/a outside", "", "outside", 0,
       "remove @/t: not the directory expected", "", "outside t t/a"},
      {"300 levels with four descriptors to spare", deepSetup.c_str(), "", "t", 4, "", "",
       "outside"},
      {"a file system mounted inside",
       "mkdir -p t/a/m t/b outside && echo x >t/b/f && echo y >t/a/y", "t/a/m", "t", 0,
       "remove @/t/a: Directory not empty", "@/t/a/m", "outside t t/a t/a/m t/a/m/kept"},
      {"a file system mounted on the top", "mkdir -p t outside", "t", "t", 0,
       "remove @/t: a file system is mounted there", "@/t", "outside t t/kept"},
  };
  testutil::TempDir scratch(0755);
  const testutil::User user = testutil::testUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = scratch / std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::chown(base.c_str(), user.uid, user.gid), 0);
    // The set-up as the user, so that everything is theirs.
    ASSERT_EQ(testutil::runAs(user, 022, [&] {
      return std::system(("cd '" + base + "' && " + c.setup).c_str()) == 0 ? "" : "setup failed";
    }), "");
    const std::string mountAt = *c.mountAt ? base + "/" + c.mountAt : "";
    const std::string got = InChild(user, mountAt, [&]() -> std::string {
      base::Result<HeldDir> top = HeldDir::Open(base);
      if (!top.ok()) return top.err->Text();
      const EntryInfo expected = StatAt(top.value, c.expected).value;
      if (c.descriptors > 0) {
        const int lowest = ::fcntl(0, F_DUPFD, 0);
        ::close(lowest);
        const rlim_t n = static_cast<rlim_t>(lowest + c.descriptors);
        const struct rlimit limit = {n, n};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
      }
      Recorder said;
      const base::Status err = RemoveTree(top.value, "t", expected, &said);
      std::string text = err ? err->Text() : "";
      text += "|";
      for (const std::string& p : said.paths) text += p;
      return text + "|" + Listing(base) + "|" + (mountAt.empty() ? "" : testutil::slurp(mountAt + "/kept"));
    });
    if (got.starts_with("skip: ")) GTEST_SKIP() << "no tmpfs can be mounted: " << got.substr(6);
    auto fill = [&](std::string s) {
      for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, base);
      return s;
    };
    EXPECT_EQ(got, fill(c.err) + "|" + fill(c.said) + "|" + c.left + "|" + (mountAt.empty() ? "" : "kept"));
    EXPECT_EQ(testutil::modeOf(base + "/outside"), 0755u);
  }
}

// RemoveEntries, the roll-back's way, with a file system mounted on an
// entry it was given: the mount point and what is below it stay, and it is
// said; the rest goes.
TEST(RemoveTreeTest, RemovingEntriesLeavesAMountPoint) {
  testutil::TempDir scratch(0755);
  const testutil::User user = testutil::testUser();
  const std::string top = scratch / "top";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::chown(top.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(testutil::runAs(user, 022, [&] {
    return std::system(("cd '" + top + "' && mkdir -p a/m a/n && echo x >a/n/f").c_str()) == 0
               ? "" : "setup failed";
  }), "");
  const std::string got = InChild(user, top + "/a/m", [&]() -> std::string {
    base::Result<HeldDir> held = HeldDir::Open(top);
    if (!held.ok()) return held.err->Text();
    // What was made: a, a/m, a/m/kept (as if written before the mount), a/n, a/n/f.
    const TreeEntry made[] = {{"a", kTreeTop, true}, {"m", 0, true}, {"kept", 1, false},
                              {"n", 0, true},        {"f", 3, false}};
    Recorder said;
    const RemovalFailure f = RemoveEntries(held.value, made, &said);
    std::string text = f.failed() ? std::to_string(f.entry) + ": " + std::strerror(f.errnum) : "";
    text += "|";
    for (const std::string& p : said.paths) text += p;
    return text + "|" + Listing(top) + "|" + testutil::slurp(top + "/a/m/kept");
  });
  if (got.starts_with("skip: ")) GTEST_SKIP() << "no tmpfs can be mounted: " << got.substr(6);
  EXPECT_EQ(got, "0: " + std::string(std::strerror(ENOTEMPTY)) + "|" + top + "/a/m|a a/m a/m/kept|kept");
}

}  // namespace
}  // namespace sys
