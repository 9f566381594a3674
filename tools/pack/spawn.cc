#include "tools/pack/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pack {
namespace {

volatile sig_atomic_t gInterrupted = 0;

void OnInterrupt(int sig) {
  if (gInterrupted == 0) gInterrupted = sig;
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Frees the file actions however the spawn ends.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns at once
  for (int sig : kInterrupts) sigaction(sig, &sa, nullptr);
}

int Interrupted() { return gInterrupted; }

void DieOf(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

namespace {

// The child's standard streams and working directory as `options` asks;
// 0, or the error number of the first action that could not be added.
int AddActions(FileActions& fa, const ChildOptions& options) {
  int err = 0;
  if (!options.Dir.empty()) {
    err = posix_spawn_file_actions_addchdir_np(fa.get(), options.Dir.c_str());
  }
  if (!err && !options.InheritStdin) {
    err = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  // Output files are created, or emptied, with mode 0644.
  constexpr int kOut = O_WRONLY | O_CREAT | O_TRUNC;
  constexpr mode_t kOutMode = 0644;
  if (!err && !options.Stdout.empty()) {
    err = posix_spawn_file_actions_addopen(fa.get(), 1, options.Stdout.c_str(), kOut, kOutMode);
  }
  if (!err && !options.Stderr.empty()) {
    err = options.Stderr == options.Stdout
              ? posix_spawn_file_actions_adddup2(fa.get(), 1, 2)
              : posix_spawn_file_actions_addopen(fa.get(), 2, options.Stderr.c_str(), kOut,
                                                  kOutMode);
  }
  return err;
}

// Starts `path` with `argv` as `options` asks; its process id, or "start
// <path>: ...". A child that does not share our terminal input gets a
// process group of its own (`group`), so that an interruption ends
// whatever it started too (a compiler driver's cc1plus, a wrapper script's
// compiler). Handlers we installed are reset to the default action by the
// exec.
base::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                          const ChildOptions& options, bool group) {
  FileActions fa;
  if (!fa.ok()) return {0, base::SysError("start", path, ENOMEM)};
  if (int err = AddActions(fa, options)) return {0, base::SysError("start", path, err)};

  // With SIGCHLD ignored (a disposition inherited from whoever started us)
  // the child's exit status would be thrown away and waitpid would fail.
  struct sigaction chld;
  if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
    signal(SIGCHLD, SIG_DFL);
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr)) return {0, base::SysError("start", path, err)};
  if (group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid;
  const int err = posix_spawn(&pid, path.c_str(), fa.get(), &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err) return {0, base::SysError("start", path, err)};
  return {pid, std::nullopt};
}

// Waits for the child `pid`, calling `tick` (when set) about ten times a
// second; on an interruption ends it (its whole group with `group`) and
// fails with "interrupted".
base::Status Wait(pid_t pid, bool group, const std::string& path,
                  const std::function<void()>& tick) {
  int status = 0;
  bool ended = false;
  while (!ended) {
    if (gInterrupted) {
      kill(group ? -pid : pid, SIGTERM);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return base::Error("interrupted");
    }
    pid_t r = waitpid(pid, &status, tick ? WNOHANG : 0);
    if (r == pid) {
      ended = true;
    } else if (r < 0 && errno != EINTR) {
      return base::SysError("wait for", path, errno);
    } else if (r == 0) {
      tick();
      struct timespec tenth = {0, 100 * 1000 * 1000};
      nanosleep(&tenth, nullptr);
    }
  }
  if (gInterrupted) return base::Error("interrupted");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return base::Error(Describe(status));
}

}  // namespace

base::Status RunChild(const std::string& path,
                      const std::vector<std::string>& argv,
                      const ChildOptions& options,
                      const std::function<void()>& tick) {
  if (gInterrupted) return base::Error("interrupted");
  const bool group = !options.InheritStdin;
  base::Result<pid_t> pid = Spawn(path, argv, options, group);
  if (pid.err) return pid.err;
  return Wait(pid.value, group, path, tick);
}

}  // namespace pack
