#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tools/open/launch.h"

namespace openapp {
namespace {

base::Status Fail(const std::string& exe, int err) {
  return base::SysError("cannot start", exe, err);
}

// In the child: becomes a session leader with null standard streams and
// executes `exe`. Only async-signal-safe calls. On failure writes errno to
// `report` and exits 127.
[[noreturn]] void ExecChild(const char* exe, int report) {
  int err = 0;
  if (setsid() < 0) err = errno;
  int null = err ? -1 : open("/dev/null", O_RDWR);
  if (!err && null < 0) err = errno;
  for (int fd = 0; !err && fd <= 2; ++fd) {
    if (dup2(null, fd) < 0) err = errno;
  }
  if (!err) {
    if (null > 2) close(null);
    char* const argv[] = {const_cast<char*>(exe), nullptr};
    execv(exe, argv);
    err = errno;
  }
  ssize_t n;
  do {
    n = write(report, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

}  // namespace

base::Status StartDetached(const std::string& exe) {
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) and the parent reads end-of-file.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(exe, errno);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return Fail(exe, err);
  }
  if (pid == 0) {
    close(fds[0]);
    ExecChild(exe.c_str(), fds[1]);
  }
  close(fds[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(fds[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n > 0) {
    // The child never ran the program; collect it so nothing is left.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(exe, n == static_cast<ssize_t>(sizeof childErr) ? childErr : EIO);
  }
  return std::nullopt;
}

}  // namespace openapp
