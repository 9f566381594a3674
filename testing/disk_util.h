// Helpers shared by the tests that work on disk: a scratch directory (on
// its own, or as a fixture), files written and read back, and part of a
// test run in a child process as another user, under another file-creation
// mask, with a file-size limit or on a file system of its own.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>  // mkdtemp
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>  // unshare
#include <sys/mount.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp) with the permissions `mode`,
// its path free of symbolic links (so that paths compare as written),
// removed with everything in it when the object goes away, even where a
// test took permissions away; a failure of the test when it cannot be.
class TempDir {
 public:
  explicit TempDir(mode_t mode = 0700) {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/kestrelbox_test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), mode) != 0) {
      ADD_FAILURE() << "cannot make " << tmpl << ": " << std::strerror(errno);
    }
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    namespace fsys = std::filesystem;
    std::error_code ec;
    // Every directory searchable and writable by its owner again first.
    ::chmod(path_.c_str(), 0700);
    for (auto it = fsys::recursive_directory_iterator(
             path_, fsys::directory_options::skip_permission_denied, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fsys::remove_all(path_, ec);
    EXPECT_FALSE(fsys::exists(path_)) << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` below the directory.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes `content` to the file `path` (its parent directories made first)
// with the permissions `mode`.
inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// Makes the directory `path` and its parents, `path` with the permissions
// `mode`.
inline void makeDir(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// The bytes of the file `path`; "" and a failure of the test when it
// cannot be opened.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return "";
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// The permission bits (and set-id and sticky bits) of `path`, not
// following a link; 0 when nothing stands there.
inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct User {
  uid_t uid;
  gid_t gid;
};

// The user a test's unprivileged part runs as (see runAs): nobody when
// the tests run as root, whom no permission stops; else the user running
// them.
inline User testUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {65534, 65534};
  return {pw->pw_uid, pw->pw_gid};
}

// Runs `body` in a child process as `user` (when that is not who runs
// the tests), under the file-creation mask `mask`, and returns the text it
// returns; "cannot change user: ..." when the child cannot become `user`,
// "child failed ..." when it does not exit normally.
// `prepare`, when given, runs first in the child as whoever runs the
// tests; a text it returns is returned instead, and `body` does not run.
inline std::string runAs(User user, mode_t mask, const std::function<std::string()>& body,
                         const std::function<std::string()>& prepare = {}) {
  int out[2];
  if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(out[0]);
    std::string text = prepare ? prepare() : std::string();
    if (!text.empty()) {
    } else if (::geteuid() != user.uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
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

// For runAs's `prepare`, in the child: mounts a file system of `type`
// ("tmpfs", or "ramfs", which takes no extended attributes) on the
// directory `path`, in a mount namespace of the child's own, which it
// enters first, and gives it to `user`. A tmpfs must take user. extended
// attributes with values of 64 KiB, as Linux's has since 6.6 (ext4 takes
// about 4 KB). "" when all is so, else "skip: <why>": the caller skips,
// saying why.
inline std::string mountPrivate(const std::string& path, const char* type, User user) {
#if defined(__linux__)
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip: making / private: ") + std::strerror(errno);
  }
  if (::mount(type, path.c_str(), type, 0, "mode=755") != 0) {
    return std::string("skip: mount -t ") + type + ": " + std::strerror(errno);
  }
  if (::chown(path.c_str(), user.uid, user.gid) != 0) return "chown " + path;
  if (std::string_view(type) != "tmpfs") return "";
  const std::string probe = path + "/probe";
  std::ofstream(probe) << "";
  const std::string big(64 << 10, 'x');
  const int set = ::setxattr(probe.c_str(), "user.probe", big.data(), big.size(), 0);
  const int err = errno;
  ::unlink(probe.c_str());
  if (set != 0) {
    return std::string("skip: this kernel's tmpfs takes no user. attribute of 64 KiB: ") +
           std::strerror(err);
  }
  return "";
#else
  (void)path, (void)type, (void)user;
  return "skip: mount namespaces are Linux's";
#endif
}

// For a body that runAs runs (the limit is the process's): files may grow
// to `bytes` at most, and a write past it fails (EFBIG) rather than
// raising SIGXFSZ. False when the limit cannot be set.
inline bool limitFileSize(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A fixture with a fresh scratch directory, dist_, with mode 0755 (so that
// the test user can reach it), and the file-creation mask at 022, restored
// afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  ~ScratchDirTest() override { ::umask(oldMask_); }

  std::string at(std::string_view rel) const { return scratch_ / rel; }

  // A directory below the scratch directory that `user` owns, with `perm`.
  std::string dirFor(std::string_view rel, User user, mode_t perm) {
    std::string path = at(rel);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), perm), 0) << path;
    return path;
  }

  const mode_t oldMask_ = ::umask(022);
  const TempDir scratch_{0755};
  const std::string dist_ = scratch_.path();
};

}  // namespace testutil
