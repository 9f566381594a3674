// Running the programs kestrelbox-pack drives: one child at a time, started
// with posix_spawn from an argument vector (never through a shell), waited
// for while the caller redraws its progress.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pack {

struct ChildOptions {
  // The child's working directory; empty keeps ours.
  std::string Dir;
  // Files that receive the child's standard output and error, created or
  // truncated; empty inherits ours. Naming one file for both sends both
  // there. Standard input is the null device unless InheritStdin.
  std::string Stdout;
  std::string Stderr;
  bool InheritStdin = false;
};

// Runs `path` (found by the caller; no PATH search) with `argv` (argv[0]
// included) and waits for it. While it runs, `tick` (when set) is called
// about ten times a second. Succeeds when it exits with status 0;
// otherwise the error is "start <path>: <system's text>", "exit status N"
// or "signal: <signal's description>". When an interrupting signal
// (SIGINT, SIGTERM, SIGHUP) reaches this process meanwhile, the child (and,
// unless it shares our standard input, every process it started) is ended
// too and the error is "interrupted"; Interrupted() then names the signal.
base::Status RunChild(const std::string& path,
                      const std::vector<std::string>& argv,
                      const ChildOptions& options,
                      const std::function<void()>& tick = {});

// Catches SIGINT, SIGTERM and SIGHUP from now on, so that the caller can
// clean up before it ends as the signal would have ended it.
void CatchInterrupts();

// The interrupting signal caught so far, or 0.
int Interrupted();

// Ends this process with signal `sig`, as if it had not been caught.
[[noreturn]] void DieOf(int sig);

}  // namespace pack
