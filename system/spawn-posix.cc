// Running another program on POSIX systems (macOS, Linux, the BSDs).

#include "system/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "system/platform.h"
#include "system/signal_relay.h"
#include "system/signals.h"
#include "system/threads.h"

extern "C" char** environ;

namespace sys {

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

// Whether the child gets a process group of its own (see ChildOptions).
bool ownGroup(const ChildOptions& options) {
  return options.NewSession || (options.EndOnStopSignal && !options.InheritStdin);
}

// What makes the child start with the program's own starting signals:
// the mask it inherited, and every signal that was not ignored then at its
// default action (an action this program set, such as a stop signal's
// handler, is not passed on; an ignored signal stays ignored).
int setStartingSignals(posix_spawnattr_t* attr) {
  const StartingSignals start = SignalsAtStart();
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sigismember(&start.ignored, sig) != 1) {
      sigaddset(&defaults, sig);
    }
  }
  if (int err = ::posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  return ::posix_spawnattr_setsigmask(attr, &start.mask);
}

// The attributes of one spawn, freed however the spawn ends.
class SpawnAttr {
 public:
  SpawnAttr() { err_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (err_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // Sets what `options` ask for; 0 or the first error number.
  int Set(const ChildOptions& options) {
    if (err_ != 0) return err_;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.NewSession) {
      // A session's leader leads its own process group too.
#ifdef POSIX_SPAWN_SETSID
      flags |= POSIX_SPAWN_SETSID;
#else
      return ENOTSUP;
#endif
    } else if (ownGroup(options)) {
      if (int err = ::posix_spawnattr_setpgroup(&attr_, 0)) return err;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (int err = setStartingSignals(&attr_)) return err;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int err_;
};

// Starts the child as `options` say; its process id.
Result<pid_t> startChild(const std::string& path, std::span<const std::string> argv,
                         const ChildOptions& options) {
  FileActions actions;
  if (int err = actions.Add(options)) return {-1, SysError(options.StartOp, path, err)};
  SpawnAttr attr;
  if (int err = attr.Set(options)) return {-1, SysError(options.StartOp, path, err)};

  // With SIGCHLD ignored the child's exit status would be thrown away and
  // waitpid would fail.
  struct sigaction chld;
  if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && (chld.sa_flags & SA_SIGINFO) == 0 &&
      chld.sa_handler == SIG_IGN) {
    ::signal(SIGCHLD, SIG_DFL);
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), args.data(),
                                environ);
  if (err != 0) return {-1, SysError(options.StartOp, path, err)};
  return {pid, std::nullopt};
}

// Waits until the child `pid` has ended, leaving it to be reaped (so that
// its process id is not reused meanwhile); 0 or the error number.
int waitEnded(pid_t pid) {
  for (;;) {
    siginfo_t info;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The child's end, waited for on a thread of its own while the waiting
// thread calls `tick` about ten times a second.
struct EndWatch {
  pid_t pid = 0;
  int err = 0;
  bool ended = false;
  std::mutex mu;
  std::condition_variable cv;

  static void* Main(void* arg) {
    auto* w = static_cast<EndWatch*>(arg);
    const int err = waitEnded(w->pid);
    std::lock_guard<std::mutex> lock(w->mu);
    w->err = err;
    w->ended = true;
    w->cv.notify_all();
    return nullptr;
  }
};

// Waits until the child has ended (not reaping it), calling `tick` (when
// set) meanwhile; 0 or the error number.
int waitEndedTicking(pid_t pid, const std::function<void()>& tick) {
  if (!tick) return waitEnded(pid);
  EndWatch watch;
  watch.pid = pid;
  base::Result<Worker> thread = Worker::Start(&EndWatch::Main, &watch, std::size_t{64} << 10);
  // Without a thread: no ticks.
  if (!thread.ok()) return waitEnded(pid);
  constexpr auto kTick = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(watch.mu);
  while (!watch.cv.wait_for(lock, kTick, [&] { return watch.ended; })) {
    lock.unlock();
    tick();
    lock.lock();
  }
  lock.unlock();
  thread.value.Join();
  return watch.err;
}

// Reaps the ended child `pid`: its wait status.
Result<int> reap(pid_t pid, const std::string& path, const ChildOptions& options) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, SysError(options.WaitOp, path, errno)};
  }
  return {status, std::nullopt};
}

// The child's end, while a stop signal ends the child: the process id to
// send SIGTERM to (the child's group when it has one), 0 until it runs.
struct ChildStop {
  std::atomic<pid_t> target{0};
  void operator()(const CaughtSignal&) const {
    if (const pid_t t = target.load(); t != 0) ::kill(t, SIGTERM);
  }
};

// Runs the child and waits for it; its wait status, or "interrupted" when
// it is ended (or not started) for a stop signal.
Result<int> runStoppable(const std::string& path, std::span<const std::string> argv,
                         const ChildOptions& options, const std::function<void()>& tick) {
  ChildStop stop;
  pid_t pid = -1;
  {
    // A stop signal from now on reaches the child at once.
    StopScope scope(stop);
    if (FirstStopSignal().number != 0) return {0, Error("interrupted")};
    Result<pid_t> started = startChild(path, argv, options);
    if (!started.ok()) return {0, started.err};
    pid = started.value;
    stop.target.store(ownGroup(options) ? -pid : pid);
    // One that came while it was being started.
    if (FirstStopSignal().number != 0) stop(FirstStopSignal());
    if (int err = waitEndedTicking(pid, tick)) {
      return {0, SysError(options.WaitOp, path, err)};
    }
    // The scope closes before the child is reaped: its id is never sent
    // a signal once it may be another process's.
  }
  Result<int> status = reap(pid, path, options);
  if (status.ok() && FirstStopSignal().number != 0) return {0, Error("interrupted")};
  return status;
}

// Runs the child and waits for it, passing the signals that ask a program
// to end on to it; its wait status.
Result<int> runPassingOn(const std::string& path, std::span<const std::string> argv,
                         const ChildOptions& options, const std::function<void()>& tick) {
  SignalRelay relay;
  StopScope scope(relay, EndRequestSignals());
  Result<pid_t> started = startChild(path, argv, options);
  if (!started.ok()) return {0, started.err};
  const pid_t pid = started.value;
  relay.Started(pid);
  const int err = waitEndedTicking(pid, tick);
  // Ended but not reaped: its id is still its own until the reaping below.
  relay.Ended();
  if (err != 0) return {0, SysError(options.WaitOp, path, err)};
  return reap(pid, path, options);
}

// The child's wait status as how it ended; an error for a status that is
// neither an exit nor a signal.
Result<ChildEnd> endOf(int status, const std::string& path, const ChildOptions& options) {
  if (WIFEXITED(status)) return {ChildEnd{false, WEXITSTATUS(status)}, std::nullopt};
  if (WIFSIGNALED(status)) return {ChildEnd{true, WTERMSIG(status)}, std::nullopt};
  return {{},
          Error(std::string(options.WaitOp) + " " + path + ": unexpected status " +
                std::to_string(status))};
}

}  // namespace

std::string ChildEnd::Text() const {
  return signaled ? "signal: " + SignalName(number) : "exit status " + std::to_string(number);
}

Result<ChildEnd> RunChildToEnd(const std::string& path, std::span<const std::string> argv,
                               const ChildOptions& options, const std::function<void()>& tick) {
  Result<int> ended{0, std::nullopt};
  if (options.EndOnStopSignal) {
    ended = runStoppable(path, argv, options, tick);
  } else if (options.PassOnEndSignals) {
    ended = runPassingOn(path, argv, options, tick);
  } else {
    Result<pid_t> started = startChild(path, argv, options);
    if (!started.ok()) return {{}, started.err};
    if (int err = waitEndedTicking(started.value, tick)) {
      return {{}, SysError(options.WaitOp, path, err)};
    }
    ended = reap(started.value, path, options);
  }
  if (!ended.ok()) return {{}, ended.err};
  return endOf(ended.value, path, options);
}

Status RunChild(const std::string& path, std::span<const std::string> argv,
                const ChildOptions& options, const std::function<void()>& tick) {
  Result<ChildEnd> end = RunChildToEnd(path, argv, options, tick);
  if (!end.ok()) return end.err;
  if (end.value == ChildEnd{}) return std::nullopt;
  return Error(end.value.Text());
}

Result<pid_t> StartChild(const std::string& path, std::span<const std::string> argv,
                         const ChildOptions& options) {
  return startChild(path, argv, options);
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

Result<ChildEnd> RunToEnd(std::string_view file, std::span<const std::string> args,
                          bool passOnEndSignals) {
  Result<std::string> found = LookPath(file);
  if (!found.ok()) return {{}, found.err};
  std::vector<std::string> argv{std::string(file)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.Stdout = options.Stderr = kNullDevice;
  options.StartOp = "fork/exec";
  options.WaitOp = "wait";
  options.PassOnEndSignals = passOnEndSignals;
  return RunChildToEnd(found.value, argv, options);
}

Status Run(std::string_view file, std::span<const std::string> args) {
  Result<ChildEnd> end = RunToEnd(file, args);
  if (!end.ok()) return end.err;
  if (end.value == ChildEnd{}) return std::nullopt;
  return Error(end.value.Text());
}

}  // namespace sys
