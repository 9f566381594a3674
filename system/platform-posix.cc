// The platform interface on POSIX systems (macOS, Linux, the BSDs).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <stdlib.h>  // arc4random_buf, realpath
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/path.h"
#include "system/names.h"
#include "system/platform.h"
#include "system/signals.h"

namespace kestrelbox {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

namespace {

// The largest count handed to one write(2): macOS refuses counts above
// INT_MAX.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

}  // namespace

std::string SignalName(int sig) {
  // strsignal's texts differ between systems (macOS appends the number), so
  // the launcher carries its own: the descriptions glibc gives.
  struct Entry {
    int sig;
    const char* name;
  };
  static constexpr Entry kNames[] = {
      {SIGHUP, "Hangup"},
      {SIGINT, "Interrupt"},
      {SIGQUIT, "Quit"},
      {SIGILL, "Illegal instruction"},
      {SIGTRAP, "Trace/breakpoint trap"},
      {SIGABRT, "Aborted"},
      {SIGBUS, "Bus error"},
      {SIGFPE, "Floating point exception"},
      {SIGKILL, "Killed"},
      {SIGUSR1, "User defined signal 1"},
      {SIGSEGV, "Segmentation fault"},
      {SIGUSR2, "User defined signal 2"},
      {SIGPIPE, "Broken pipe"},
      {SIGALRM, "Alarm clock"},
      {SIGTERM, "Terminated"},
      {SIGCHLD, "Child exited"},
      {SIGCONT, "Continued"},
      {SIGSTOP, "Stopped (signal)"},
      {SIGTSTP, "Stopped"},
      {SIGTTIN, "Stopped (tty input)"},
      {SIGTTOU, "Stopped (tty output)"},
      {SIGURG, "Urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "File size limit exceeded"},
      {SIGVTALRM, "Virtual timer expired"},
      {SIGPROF, "Profiling timer expired"},
      {SIGWINCH, "Window changed"},
      {SIGIO, "I/O possible"},
      {SIGSYS, "Bad system call"},
  };
  for (const Entry& e : kNames) {
    if (e.sig == sig) return e.name;
  }
  return "Unknown signal " + std::to_string(sig);
}

Status SecureRandom(std::span<std::uint8_t> out) {
#if defined(__APPLE__)
  ::arc4random_buf(out.data(), out.size());
#else
  // getentropy hands out at most 256 bytes per call.
  while (!out.empty()) {
    std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      return Error(std::string("getentropy: ") + std::strerror(errno));
    }
    out = out.subspan(n);
  }
#endif
  return std::nullopt;
}

Result<std::string> RandomDigits(const RandomSource& random) {
  std::array<std::uint8_t, 8> bytes;
  if (Status err = random(bytes)) return {{}, err};
  // 2^64 is so much larger than 10^9 that the remainder's bias is
  // negligible.
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09llu",
                static_cast<unsigned long long>(v % 1000000000u));
  return {digits, std::nullopt};
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

base::Result<std::string> OwnExecutableDir() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return {{}, base::Error("cannot find its own executable")};
  }
  path.resize(std::strlen(path.c_str()));
#else
  std::string path = "/proc/self/exe";
#endif
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {{}, base::SysError("resolve", path, errno)};
  std::string dir = base::Join({real, ".."});
  std::free(real);
  return {std::move(dir), std::nullopt};
}

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

HeldDir::HeldDir(HeldDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

HeldDir& HeldDir::operator=(HeldDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

Result<HeldDir> HeldDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int errnum = errno;
    ::close(fd);
    return {{}, SysError("stat", path, errnum)};
  }
  return {HeldDir(fd, path, st.st_dev, st.st_ino), std::nullopt};
}

Status HeldDir::StillAt() const {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) return SysError("lstat", path_, errno);
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return Error("lstat " + path_ + ": not the directory held open", base::ErrorKind::kIO);
  }
  return std::nullopt;
}

namespace {

// MakeDirAt, with the errno of a failed mkdir (0 otherwise) beside it.
Result<HeldDir> makeDirAt(int parent, const char* name,
                          const std::string& path, int* mkdirErrno) {
  *mkdirErrno = 0;
  // A mask of 077 makes mkdir give exactly 0700: a mask taking the owner's
  // read or search permission away would keep us from opening it.
  mode_t mask = ::umask(077);
  int rc = ::mkdirat(parent, name, 0700);
  int errnum = errno;
  ::umask(mask);
  if (rc != 0) {
    *mkdirErrno = errnum;
    return {{}, SysError("mkdir", path, errnum)};
  }

  // What was made, before anyone could put something else in its place,
  // and what is opened: they must be one and the same.
  struct stat made;
  if (::fstatat(parent, name, &made, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, SysError("lstat", path, errno)};
  }
  int fd = ::openat(parent, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", path, errno)};
  HeldDir dir(fd, path, made.st_dev, made.st_ino);
  struct stat held;
  if (::fstat(fd, &held) != 0) return {{}, SysError("stat", path, errno)};
  if (!S_ISDIR(made.st_mode) || !S_ISDIR(held.st_mode) ||
      held.st_dev != made.st_dev || held.st_ino != made.st_ino ||
      held.st_uid != ::geteuid()) {
    return {{}, Error("open " + path + ": not the directory just made",
                      base::ErrorKind::kIO)};
  }
  // Exactly 0700 even where an inherited access control list (which takes
  // the place of the mask on some systems) gave it other bits.
  if ((held.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return {{}, SysError("chmod", path, errno)};
  }
  return {std::move(dir), std::nullopt};
}

// The working directory, for making a relative path absolute.
Result<std::string> workingDir() {
  std::vector<char> buf(1024);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return {{}, Error(std::string("getwd: ") + std::strerror(errno),
                        base::ErrorKind::kIO)};
    }
    buf.resize(buf.size() * 2);
  }
  return {std::string(buf.data()), std::nullopt};
}

}  // namespace

Result<HeldDir> MakeTempDir(std::string_view parent, std::string_view prefix,
                            const RandomSource& random) {
  // A relative directory would make a relative path to hand to open, which
  // may even read as an option ("-n/kestrelbox...").
  std::string cwd;
  if (!parent.starts_with('/')) {
    Result<std::string> wd = workingDir();
    if (!wd.ok()) return {{}, wd.err};
    cwd = std::move(wd.value);
  }
  Status last;
  for (int i = 0; i < kTempDirAttempts; ++i) {
    Result<std::string> digits = RandomDigits(random);
    if (!digits.ok()) return {{}, digits.err};
    std::string name(prefix);
    name += digits.value;
    std::string path = base::Join({cwd, parent, name});
    int mkdirErrno = 0;
    Result<HeldDir> made = makeDirAt(AT_FDCWD, path.c_str(), path, &mkdirErrno);
    if (made.ok()) return made;
    last = made.err;
    if (mkdirErrno != EEXIST) break;
  }
  return {{}, last};
}

Result<HeldDir> MakeDirAt(const HeldDir& parent, std::string_view name,
                          const std::string& path, bool* made) {
  if (made != nullptr) *made = false;
  const ElementName n(name);
  if (!n.ok()) return {{}, SysError("mkdir", path, n.error())};
  int mkdirErrno = 0;
  Result<HeldDir> dir = makeDirAt(parent.fd(), n.c_str(), path, &mkdirErrno);
  if (made != nullptr) *made = dir.ok() || mkdirErrno == 0;
  return dir;
}

Status ChmodDir(const HeldDir& dir, filestore::FileMode perm) {
  if (::fchmod(dir.fd(), static_cast<mode_t>(perm & 0777)) != 0) {
    return SysError("chmod", dir.path(), errno);
  }
  return std::nullopt;
}

filestore::FileMode SetFileCreationMask(filestore::FileMode mask) {
  return static_cast<filestore::FileMode>(::umask(static_cast<mode_t>(mask & 0777)));
}

filestore::FileMode FileCreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<filestore::FileMode>(mask);
}

Status MakeLinkAt(const HeldDir& parent, std::string_view name,
                  const std::string& path, std::string_view target) {
  const ElementName n(name);
  if (!n.ok()) return SysError("symlink", path, n.error());
  // symlinkat never follows what stands at `name`: an existing entry, a
  // link or a link's target, is EEXIST.
  if (::symlinkat(std::string(target).c_str(), parent.fd(), n.c_str()) != 0) {
    return SysError("symlink", path, errno);
  }
  return std::nullopt;
}

Result<int> CreateFileAt(const HeldDir& parent, std::string_view name,
                         const std::string& path, filestore::FileMode perm) {
  const ElementName n(name);
  if (!n.ok()) return {-1, SysError("open", path, n.error())};
  int fd = ::openat(parent.fd(), n.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(perm & 0777));
  if (fd < 0) return {-1, SysError("open", path, errno)};
  return {fd, std::nullopt};
}

Status WriteAt(int fd, const std::string& path,
               std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), std::min(data.size(), kMaxWrite),
                         static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int errnum = errno;
      if (n < 0 && errnum == EFBIG) TakeFileSizeSignal();
      return n < 0 ? SysError("write", path, errnum)
                   : Error("write " + path + ": short write", base::ErrorKind::kIO);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Status TruncateFile(int fd, const std::string& path, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int errnum = errno;
    if (errnum == EFBIG) TakeFileSizeSignal();
    if (errnum != EINTR) return SysError("truncate", path, errnum);
  }
  return std::nullopt;
}

Status CloseFile(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", path, errno);
  return std::nullopt;
}

}  // namespace kestrelbox
