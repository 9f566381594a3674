// Stop signals: the signals whose default action ends the program and
// that the launcher (and kestrelbox-pack) catches instead, so that it can
// take back what it was writing, say so in its line and then end by the
// signal all the same: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,
// SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM and SIGPROF, each only when it was
// not ignored when the program started (under nohup a hangup changes
// nothing). The fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS), SIGPIPE and the real-time signals keep their actions;
// SIGKILL and SIGSTOP cannot be caught.
//
// The mechanism, one for every wait: CatchStopSignals, before the program
// starts any thread or changes a signal's action, notes the dispositions and the signal mask the program inherited,
// blocks the stop signals in the calling thread (every thread started
// later inherits the block) and starts the signal thread, the only thread
// where they are not blocked. Their handler, which runs there, writes the
// signal's number and si_code into a pipe (the one async-signal-safe way
// to pass them on) and notes the first one caught; the signal thread reads
// them from the pipe and acts at once: while no StopScope is open it ends
// the program by the signal, as its default action would; while one is,
// it passes the signal to the scopes' listeners (which wake whatever
// waits: the extraction, a child being waited for) and the program goes
// on until the last scope closes, and then ends by the first signal.
// A scope may instead take some signals for itself (a child that is passed
// the signals that ask a program to end): those are its own to act on, and
// the program neither ends by them nor counts them (see StopScope).
// A worker thread never runs the handler, except for the SIGXFSZ that its
// own write raises (see TakeFileSizeSignal).
#pragma once

#include <signal.h>

#include <cstdint>
#include <span>

#include "base/error.h"

namespace sys {

// The stop signals, in the order of the list above.
std::span<const int> StopSignalNumbers();

// The stop signals that ask a program to end, which a program that runs
// another in its stead passes on to it: SIGHUP, SIGINT, SIGQUIT, SIGTERM.
std::span<const int> EndRequestSignals();

// A stop signal caught: its number (0: none) and how it was sent, the
// handler's si_code (SI_USER for kill(2), SI_QUEUE for sigqueue(3), a
// value of the system's own for one the system raised, such as the
// SIGXFSZ of a file-size limit).
struct CaughtSignal {
  int number = 0;
  int code = 0;

  bool operator==(const CaughtSignal&) const = default;
};

// Starts catching the stop signals, once per process, before any other
// thread is started and before anything changes a disposition or the
// signal mask (what it notes then is what StartingSignals gives). Fails,
// changing nothing, with "catch stop signals: <why>" when the pipe or the
// signal thread cannot be had (too few descriptors or too little memory):
// the stop signals then keep their inherited actions and the scopes do
// nothing. A second call changes nothing and succeeds.
base::Status CatchStopSignals();

// Whether `sig` is caught: CatchStopSignals succeeded and `sig` is a stop
// signal that was not ignored when the program started.
bool StopSignalCaught(int sig);

// The signal mask and the ignored signals the program started with, as
// CatchStopSignals noted them (before it, or without it, the calling
// thread's mask and the ignored signals as they are now): what a program
// it starts is to be given (see system/spawn.h).
struct StartingSignals {
  sigset_t mask;
  sigset_t ignored;
};
StartingSignals SignalsAtStart();

// The first stop signal caught and kept (not taken: see StopScope) since
// CatchStopSignals, or none.
CaughtSignal FirstStopSignal();

// While at least one scope is open, a stop signal does not end the
// program: each one caught is passed to the open scopes' listeners (on the
// signal thread, at once, one signal at a time), and the first is kept
// (FirstStopSignal). A scope opened once a signal has been caught calls
// its listener with the first one at once, on the opening thread. When the
// last scope closes after a signal was caught, the program ends by the
// first one (EndBySignal) right there: whatever is to be taken back, and
// the line that says so, come before. Scopes may nest and may be opened on
// any thread; without CatchStopSignals they do nothing.
//
// A scope may take signals (`takes`, stop signals; others are passed
// over): one of them caught while such a scope is open is taken, which
// means it is passed to the listeners of the open scopes that take it, and
// to no other listener, and it is not kept: FirstStopSignal does not give
// it, and the program ends by it neither at once nor when the last scope
// closes. Whether a signal is taken is settled when it is caught, by the
// scopes open at that moment (the handler reads one word that the scopes
// keep up to date); one taken while a scope was open that has closed by
// the time the signal thread passes it on is dropped. A scope that takes
// signals is told of those alone: never of a signal kept, nor, when it
// opens, of the first. The stop signals it does not take are as for any
// open scope: held, and the program ends by the first once the last scope
// closes. A signal not caught (ignored at start) is never taken either.
//
// A listener must be quick and never block on anything the thread that
// opened or closes a scope may hold while doing so: it runs under the
// mechanism's own lock (its typical work: note the signal under another
// lock and wake a waiter, or kill a child).
class StopScope {
 public:
  using Listener = void (*)(void* arg, const CaughtSignal& sig);

  // A scope without a listener: it only holds the stop signals back.
  StopScope() : StopScope(nullptr, nullptr) {}
  // A scope whose listener is `onStop(const CaughtSignal&)`, which must
  // outlive it.
  template <class F>
  explicit StopScope(F& onStop) : StopScope(onStop, {}) {}
  // A scope that takes the signals `takes` (see above), told of them
  // through `onStop`.
  template <class F>
  StopScope(F& onStop, std::span<const int> takes)
      : StopScope([](void* f, const CaughtSignal& s) { (*static_cast<F*>(f))(s); }, &onStop,
                  takes) {}
  StopScope(Listener listener, void* arg, std::span<const int> takes = {});
  // Closes the scope; see above for the last one.
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  friend struct ScopeList;
  Listener listener_;
  void* arg_;
  // The signals it takes, bit `n` for signal `n`.
  std::uint64_t takes_ = 0;
  StopScope* next_ = nullptr;
  StopScope* prev_ = nullptr;
  bool open_ = false;
};

// Returns once every stop signal caught that is pending for the process
// (sent to it, or to the calling thread, and not yet handled) when it is
// called has been passed on to the open scopes' listeners, or dropped, as
// for one caught at that moment; what comes after, such as a look at
// FirstStopSignal, then counts it as one caught before the call. It waits
// for the signal thread (a round trip through its pipe: a mark behind
// every signal written or about to be, never a time), however late the
// system lets that thread run; one pending for the calling thread alone is
// let in on that thread. A listener must never wait for the calling thread.
// Nothing without CatchStopSignals, or once the signal thread has stopped.
void AwaitPendingStopSignals();

// For tests: `hook` (null: none) is called on the thread of an
// AwaitPendingStopSignals call the first time that call waits for the
// signal thread, so that a test can let the signal thread go on only then.
// It must not call into this mechanism.
void SetAwaitHookForTests(void (*hook)());

// For a thread whose write failed with EFBIG: the system raises SIGXFSZ
// for the writing thread itself, where the block keeps it pending; this
// lets it be caught there (unblocked for the moment) so that it counts as
// any other stop signal, before the caller goes on. Nothing when SIGXFSZ
// is not caught.
void TakeFileSizeSignal();

// Ends the process by `sig`, with its default action, as if it had never
// been caught; _exit(128 + sig) should that action not end it.
[[noreturn]] void EndBySignal(int sig);

}  // namespace sys
