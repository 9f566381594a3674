// Passing the signals that ask a program to end (EndRequestSignals in
// system/signals.h) on to the child that a program runs in its stead: the
// listener of the StopScope that takes them while the child runs
// (ChildOptions::PassOnEndSignals in system/spawn.h).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/mutex.h"
#include "system/signals.h"

namespace sys {

// One child's relay. The child's process id, once it runs, and whether it
// has ended are kept under a lock that the listener takes for every
// signal, so that a signal is never sent to an id once the child that had
// it was marked ended: mark it (Ended) after a wait that leaves it to be
// reaped (waitid with WNOWAIT), and reap it only then.
class SignalRelay {
 public:
  // How a signal is sent: kill(2) but in tests.
  using Send = int (*)(pid_t pid, int sig);

  explicit SignalRelay(Send send = nullptr);

  // The listener: a signal that another process sent to this one (si_code
  // SI_USER or SI_QUEUE) is sent to the child at once while it runs, to
  // it once it runs while it is being started, and never once it has
  // ended; one sent any other way (a terminal's, which a child in our
  // process group had too; one the system raised) is never sent on.
  void operator()(const CaughtSignal& sig) EXCLUDES(mu_);

  // The child runs as `pid`: the signals caught while it was being
  // started are sent to it now, in the order of their numbers.
  void Started(pid_t pid) EXCLUDES(mu_);

  // The child has ended (or can no longer be waited for): nothing is sent
  // from now on.
  void Ended() EXCLUDES(mu_);

 private:
  const Send send_;
  base::Mutex mu_;
  pid_t pid_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  // The signals caught before the child ran, bit `n` for signal `n`.
  std::uint64_t early_ GUARDED_BY(mu_) = 0;
};

}  // namespace sys
