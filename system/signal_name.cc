// The descriptions of the signals (SignalName in platform.h).

#include <signal.h>

#include <string>

#include "system/platform.h"

namespace sys {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

// Looks the number up by a linear scan and returns a fresh string for any `sig`, so callers need
// not check its range first: SIGTERM gives "Terminated", and a number without an entry falls
// through to the last line.
std::string SignalName(int sig) {
  // strsignal's texts differ between systems (macOS appends the number), so
  // the launcher carries its own: the descriptions glibc gives.
  struct Entry {
    int sig;
    const char* name;
  };
  // Keyed by the macros rather than indexed by number, because the numbers differ between systems:
  // SIGUSR1 is 10 on most Linux machines and 30 on macOS. The order of the entries therefore
  // carries no meaning.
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
  // Reached for 0, negative numbers and real-time signals too: 40 gives "Unknown signal 40".
  return "Unknown signal " + std::to_string(sig);
}

}  // namespace sys
