/*
 * Forwards signals to a child through one mutex-guarded state: the listener stores early arrivals
 * as bits, Started flushes them, and Ended shuts the listener off.
 */
#include "system/signal_relay.h"

#include <signal.h>

namespace sys {
namespace {

int sendByKill(pid_t pid, int sig) { return ::kill(pid, sig); }

}  // namespace

SignalRelay::SignalRelay(Send send) : send_(send != nullptr ? send : sendByKill) {}

void SignalRelay::operator()(const CaughtSignal& sig) {
  if (sig.code != SI_USER && sig.code != SI_QUEUE) return;
  base::MutexLock lock(mu_);
  // The lock stays held through send_, so Ended cannot return while the listener is mid-send.
  if (ended_) return;
  if (pid_ > 0) {
    send_(pid_, sig.number);
  } else if (sig.number > 0 && sig.number < 64) {
    early_ |= std::uint64_t{1} << sig.number;
  }
}

void SignalRelay::Started(pid_t pid) {
  base::MutexLock lock(mu_);
  pid_ = pid;
  for (int sig = 1; sig < 64; ++sig) {
    if ((early_ >> sig & 1) != 0) send_(pid_, sig);
  }
  early_ = 0;
}

void SignalRelay::Ended() {
  base::MutexLock lock(mu_);
  ended_ = true;
}

}  // namespace sys
