// Helpers shared by the launcher's tests: a scratch directory, reading back
// what landed on disk, and running a piece of a test as another user in a
// child process.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrelbox::testing {

namespace fsys = std::filesystem;

// The permission bits (and set-id and sticky bits) of `path`, not
// following a link; 0 when nothing stands there.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The user the launcher runs as in these tests: nobody when the tests run
// as root, whom no permission stops; else the user running them.
struct User {
  uid_t uid;
  gid_t gid;
};

inline User launcherUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

// Runs `body` in a child process as `user`, under the file-creation mask
// `mask`, and returns the text it returns; "child failed ..." when the
// child does not exit normally.
inline std::string runAs(User user, mode_t mask, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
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
  if (!WIFEXITED(status)) {
    return "child failed with status " + std::to_string(status) + " after: " + text;
  }
  return text;
}

// A fresh scratch directory with mode 0755 (so that the launcher's user can
// reach it), removed afterwards with everything in it, and the umask at
// 022, restored afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string templ = (fsys::temp_directory_path() / "launcher_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dist_ = fsys::canonical(templ).string();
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
    EXPECT_FALSE(fsys::exists(dist_)) << dist_;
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

}  // namespace kestrelbox::testing
