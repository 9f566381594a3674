// Running another program: one child at a time, started with posix_spawn
// from an argument vector (never through a shell) and waited for, and only
// it; or started and left to run (StartChild). The launcher runs open with
// it (and, in its exec mode, the app, passing on the signals that ask it
// to end), kestrelbox-pack the generator and the compiler, and the Linux
// stand-in for open the application.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace sys {

// The null device, as a file for ChildOptions.
inline constexpr char kNullDevice[] = "/dev/null";

// How a child is started and waited for.
struct ChildOptions {
  // The child's working directory; empty keeps ours.
  std::string Dir;
  // Files that receive the child's standard output and error: empty
  // inherits ours, kNullDevice discards it, any other file is created or
  // truncated (0644 less the file-creation mask). Naming one file for both
  // sends both into one open file. Standard input is the null device
  // unless InheritStdin.
  std::string Stdout;
  std::string Stderr;
  bool InheritStdin = false;
  // Whether a stop signal (system/signals.h) caught before it starts or
  // while it runs ends it: the child is then sent SIGTERM at once, from
  // the signal thread. A child that does not share our standard input
  // then gets a process group of its own, so that ending it ends whatever
  // it started too (a compiler driver's cc1plus, a wrapper script's
  // compiler). The caller holds a StopScope of its own around the call
  // and what it does about the signal: otherwise the program ends by the
  // signal as soon as the child has ended.
  bool EndOnStopSignal = false;
  // Whether the child starts in a session of its own (setsid), as a
  // desktop starts an application: apart from our terminal and process
  // group (it then leads a group of its own, which EndOnStopSignal ends).
  // Where the system's posix_spawn cannot do that, starting fails with
  // "Operation not supported".
  bool NewSession = false;
  // Whether the signals that ask a program to end (EndRequestSignals in
  // system/signals.h) are passed on to the child while it runs: each one
  // caught that another process sent to this one (kill(2), sigqueue(3):
  // si_code SI_USER or SI_QUEUE) is sent to the child, to it alone, with
  // kill(2); one sent any other way (a terminal's, which a child in our
  // process group had too) is not. Either way they are taken (StopScope):
  // they neither end this program nor count as its first stop signal. One
  // caught while the child is being started reaches it once it runs; none
  // is ever sent once the child has ended (so never to a process that took
  // its id over). The other stop signals are held while it runs, and end
  // the program once it has ended unless the caller holds a StopScope of its
  // own. Ignored with EndOnStopSignal.
  bool PassOnEndSignals = false;
  // How the errors name the two steps: "<StartOp> <path>: <reason>" when
  // the child cannot be started, "<WaitOp> <path>: <reason>" when waiting
  // for it fails.
  std::string_view StartOp = "start";
  std::string_view WaitOp = "wait for";
};

// How a child ended: the status it exited with, or the signal that ended
// it.
struct ChildEnd {
  bool signaled = false;
  int number = 0;  // the exit status, or the signal's number

  // The status a shell gives for it: the exit status, or 128 + the signal.
  int ShellStatus() const { return signaled ? 128 + number : number; }
  // "exit status N", or "signal: " + SignalName(signal).
  std::string Text() const;
  bool operator==(const ChildEnd&) const = default;
};

// Runs the program at `path` (no PATH search: see LookPath) with `argv`
// (argv[0] included) and this process's environment, as `options` say, and
// waits for it to end, waking at once when it does. While it runs, `tick`
// (when set) is called about ten times a second, on the calling thread.
// Succeeds when it exits with status 0; otherwise the error is the start
// or wait error above, "exit status N", or "signal: " + SignalName(signal).
// With EndOnStopSignal, a stop signal caught before it starts or while it
// runs gives the error "interrupted" (the child, when started, is sent
// SIGTERM, its process group with it when it has one, and waited for);
// FirstStopSignal() then names the signal.
// The child starts with the signal mask this program started with and
// every signal that was not ignored then at its default action
// (SignalsAtStart in system/signals.h), whatever this program has blocked
// or caught since; a signal ignored at start stays ignored, but SIGCHLD:
// ignored, it would throw the child's exit status away, so an ignored
// SIGCHLD is given its default action first, here and in the child.
base::Status RunChild(const std::string& path, std::span<const std::string> argv,
                      const ChildOptions& options, const std::function<void()>& tick = {});

// Runs the program as RunChild does and tells how it ended, whatever its
// status: the error is only the start or wait error, or "interrupted"
// (EndOnStopSignal).
base::Result<ChildEnd> RunChildToEnd(const std::string& path, std::span<const std::string> argv,
                                     const ChildOptions& options,
                                     const std::function<void()>& tick = {});

// Starts the program at `path` as RunChild does (EndOnStopSignal aside,
// which needs the wait) and returns once it runs, without waiting for it:
// its process id, or the start error "<StartOp> <path>: <reason>". Where
// posix_spawn reports a failed exec (glibc, macOS), a program that could
// not be executed (missing, not executable, a bad format) is that error and
// nothing is left running. The child is not waited for here: the caller
// reaps it, or it is re-parented when the caller exits.
base::Result<pid_t> StartChild(const std::string& path, std::span<const std::string> argv,
                               const ChildOptions& options);

// Finds the executable `file` the way a shell does: a name holding "/" is
// taken as it stands; otherwise each element of $PATH is tried in order, an
// empty element meaning the current directory (an unset or empty PATH
// holds no directory at all). Returns the path found, or
// the error `exec: "<file>": executable file not found in $PATH`.
base::Result<std::string> LookPath(std::string_view file);

// Runs the program `file`, found with LookPath, with `args` as its
// arguments (after its name), its standard input, output and error on the
// null device, and this process's environment and working directory; waits
// for it, and only for it, to end. Succeeds when it exits with status 0.
// Otherwise the error is LookPath's, "fork/exec <path>: <error>" when it
// cannot be started, "exit status N", or "signal: " + SignalName(signal).
base::Status Run(std::string_view file, std::span<const std::string> args);

// Runs the program as Run does, and with PassOnEndSignals when
// `passOnEndSignals`, and tells how it ended, whatever its status: the
// error is only LookPath's, the start or the wait error.
base::Result<ChildEnd> RunToEnd(std::string_view file, std::span<const std::string> args,
                                bool passOnEndSignals = false);

}  // namespace sys
