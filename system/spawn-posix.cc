// Running another program on POSIX systems (macOS, Linux, the BSDs).

#include "system/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "system/platform.h"

extern "C" char** environ;

namespace kestrelbox {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

namespace {

// Whether `path` is a regular file that this process may execute.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file actions of one spawn, freed however the spawn ends.
class FileActions {
 public:
  FileActions() { err_ = ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() {
    if (err_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Adds what gives the child the working directory and the standard
  // streams `options` ask for. Returns 0, or the error number of the
  // first action that could not be added (or of the initialisation).
  int Add(const ChildOptions& options) {
    int err = err_;
    if (err == 0 && !options.Dir.empty()) {
      err = ::posix_spawn_file_actions_addchdir_np(&fa_, options.Dir.c_str());
    }
    if (err == 0 && !options.InheritStdin) {
      err = ::posix_spawn_file_actions_addopen(&fa_, 0, kNullDevice, O_RDONLY, 0);
    }
    if (err == 0 && !options.Stdout.empty()) err = AddOutput(1, options.Stdout);
    if (err == 0 && !options.Stderr.empty()) {
      err = options.Stderr == options.Stdout ? ::posix_spawn_file_actions_adddup2(&fa_, 1, 2)
                                             : AddOutput(2, options.Stderr);
    }
    return err;
  }

  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  int AddOutput(int fd, const std::string& file) {
    const int flags = file == kNullDevice ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
    return ::posix_spawn_file_actions_addopen(&fa_, fd, file.c_str(), flags, 0644);
  }

  posix_spawn_file_actions_t fa_;
  int err_;
};

// Whether the child is to be ended: a stop signal was caught and
// `options` say so.
bool stopCaught(const ChildOptions& options) {
  return options.EndOnStopSignal && CaughtStopSignal() != 0;
}

// Whether the child gets a process group of its own (see ChildOptions).
bool ownGroup(const ChildOptions& options) {
  return options.EndOnStopSignal && !options.InheritStdin;
}

// Starts the child as `options` say; its process id.
Result<pid_t> startChild(const std::string& path, std::span<const std::string> argv,
                         const ChildOptions& options) {
  FileActions actions;
  if (int err = actions.Add(options)) return {-1, SysError(options.StartOp, path, err)};

  // With SIGCHLD ignored the child's exit status would be thrown away and
  // waitpid would fail.
  struct sigaction chld;
  if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
    ::signal(SIGCHLD, SIG_DFL);
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Handlers we installed are reset to the default action by the exec.
  const bool group = ownGroup(options);
  posix_spawnattr_t attr;
  if (group) {
    if (int err = ::posix_spawnattr_init(&attr)) return {-1, SysError(options.StartOp, path, err)};
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), actions.get(), group ? &attr : nullptr,
                                args.data(), environ);
  if (group) ::posix_spawnattr_destroy(&attr);
  if (err != 0) return {-1, SysError(options.StartOp, path, err)};
  return {pid, std::nullopt};
}

// Waits for the child `pid` to end, and returns its wait status; "interrupted"
// once it is ended for a stop signal (see RunChild).
Result<int> waitChild(pid_t pid, const std::string& path, const ChildOptions& options,
                      const std::function<void()>& tick) {
  // Polled when something is to be done while it runs; else one blocking
  // wait.
  const bool poll = tick || options.EndOnStopSignal;
  int status = 0;
  for (;;) {
    if (stopCaught(options)) {
      ::kill(ownGroup(options) ? -pid : pid, SIGTERM);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {0, Error("interrupted")};
    }
    const pid_t r = ::waitpid(pid, &status, poll ? WNOHANG : 0);
    if (r == pid) return {status, std::nullopt};
    if (r < 0 && errno != EINTR) return {0, SysError(options.WaitOp, path, errno)};
    if (r == 0) {
      if (tick) tick();
      struct timespec tenth = {0, 100 * 1000 * 1000};
      ::nanosleep(&tenth, nullptr);
    }
  }
}

}  // namespace

Status RunChild(const std::string& path, std::span<const std::string> argv,
                const ChildOptions& options, const std::function<void()>& tick) {
  if (stopCaught(options)) return Error("interrupted");
  Result<pid_t> started = startChild(path, argv, options);
  if (!started.ok()) return started.err;
  Result<int> ended = waitChild(started.value, path, options, tick);
  if (!ended.ok()) return ended.err;
  if (stopCaught(options)) return Error("interrupted");
  const int status = ended.value;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalName(WTERMSIG(status)));
  return Error(std::string(options.WaitOp) + " " + path + ": unexpected status " +
               std::to_string(status));
}

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return {name, std::nullopt};
  } else if (const char* path = std::getenv("PATH"); path && *path) {
    std::string_view rest(path);
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view elem = rest.substr(0, colon);
      std::string candidate(elem.empty() ? "." : elem);
      candidate += '/';
      candidate += name;
      if (isExecutable(candidate)) return {std::move(candidate), std::nullopt};
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {{}, Error("exec: \"" + name + "\": executable file not found in $PATH")};
}

Status Run(std::string_view file, std::span<const std::string> args) {
  Result<std::string> found = LookPath(file);
  if (!found.ok()) return found.err;
  std::vector<std::string> argv{std::string(file)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.Stdout = options.Stderr = kNullDevice;
  options.StartOp = "fork/exec";
  options.WaitOp = "wait";
  return RunChild(found.value, argv, options);
}

}  // namespace kestrelbox
