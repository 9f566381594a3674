// The stop signals on POSIX systems (macOS, Linux, the BSDs): a handler
// that writes into a pipe, and one thread that reads it.

#include "system/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "system/unique_fd.h"

namespace sys {

using base::Error;
using base::Status;

// The scopes' list, for the signal thread.
struct ScopeList {
  static StopScope* Next(StopScope* s) { return s->next_; }
  static void Call(StopScope* s, const CaughtSignal& sig) {
    if (s->listener_ != nullptr) s->listener_(s->arg_, sig);
  }
  static std::uint64_t Takes(const StopScope* s) { return s->takes_; }
};

namespace {

constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1,
                                SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int kEndRequests[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// A set of stop signals as one word, bit `n` for signal `n`: each fits.
static_assert([] {
  for (int sig : kStopSignals) {
    if (sig <= 0 || sig >= 64) return false;
  }
  return true;
}());

std::uint64_t bitOf(int sig) { return std::uint64_t{1} << sig; }

// The signal thread's stack: it reads a pipe and runs the listeners.
constexpr std::size_t kSignalThreadStack = std::size_t{64} << 10;

// What the handler writes into the pipe for each signal: well below
// PIPE_BUF, so that every record is written, and read, whole.
struct Record {
  int number;
  int code;
  int taken;  // 1: an open scope took it
};

// The first signal caught and kept (not taken by a scope), its number and
// code in one word, so that the handler notes it with one lock-free
// operation; 0 while none was.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> first{0};

std::uint64_t packed(const Record& r) {
  return (std::uint64_t{static_cast<std::uint32_t>(r.number)} << 32) |
         static_cast<std::uint32_t>(r.code);
}

// Set once CatchStopSignals has succeeded; what it set up is read only
// after seeing it.
std::atomic<bool> catching{false};
sigset_t caughtSet;   // the stop signals caught
// The pipe's ends, once caught, open for the life of the process: plain
// numbers, which nothing closes at exit, since the signal thread may read
// the one and a handler write the other while the program ends (the
// handler reads its number with one lock-free load). Until then
// CatchStopSignals owns them.
int pipeRead = -1;
std::atomic<int> pipeWrite{-1};

// What the program started with, once noted.
std::atomic<bool> noted{false};
StartingSignals atStart;

// The open scopes and their count, under `lock` (which has no destructor:
// the signal thread may still use it while the program exits).
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
StopScope* scopes = nullptr;
int openScopes = 0;
// The signals the open scopes take, together: written under `lock`, read
// by the handler (one lock-free load).
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> takenNow{0};

// The records the handler has written whole into the pipe; a record the
// full pipe refused is not counted.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> recordsWritten{0};

// AwaitPendingStopSignals's side, under `awaitLock` (which, like `lock`,
// has no destructor): the records the signal thread has passed on, and the
// marks it has answered (a record of number 0, written by a waiter); each
// change wakes `passedOn`'s waiters. `signalThreadGone` once it has
// stopped reading (the pipe failed), after which nothing is awaited.
pthread_mutex_t awaitLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t passedOn = PTHREAD_COND_INITIALIZER;
std::uint64_t recordsPassedOn = 0;
std::uint64_t marksWritten = 0;
std::uint64_t marksAnswered = 0;
bool signalThreadGone = false;
void (*awaitHook)() = nullptr;

extern "C" void onStopSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const bool taken = (takenNow.load(std::memory_order_acquire) & bitOf(sig)) != 0;
  const Record r{sig, info != nullptr ? info->si_code : 0, taken ? 1 : 0};
  std::uint64_t none = 0;
  if (!taken) first.compare_exchange_strong(none, packed(r));
  if (const int fd = pipeWrite.load(std::memory_order_relaxed); fd >= 0) {
    // The write end never blocks: with the pipe full (thousands of
    // signals unread) a record is lost, the first having been noted.
    if (::write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
      recordsWritten.fetch_add(1, std::memory_order_release);
    }
  }
  errno = saved;
}

StartingSignals current() {
  StartingSignals s;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
  sigemptyset(&s.ignored);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 &&
        sa.sa_handler == SIG_IGN) {
      sigaddset(&s.ignored, sig);
    }
  }
  return s;
}

// A descriptor of `fd` numbered 3 or more (never a standard stream's,
// were one closed at start), closed on exec; none on failure, with errno
// set. `fd` is closed.
UniqueFd aboveStreams(int fd) {
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  ::close(fd);
  return moved;
}

// A record passed on (`mark`: a waiter's mark answered), for the waiters.
void noteRead(bool mark) {
  ::pthread_mutex_lock(&awaitLock);
  ++(mark ? marksAnswered : recordsPassedOn);
  ::pthread_cond_broadcast(&passedOn);
  ::pthread_mutex_unlock(&awaitLock);
}

void readSignals();

void* signalThread(void*) {
  readSignals();
  ::pthread_mutex_lock(&awaitLock);
  signalThreadGone = true;
  ::pthread_cond_broadcast(&passedOn);
  ::pthread_mutex_unlock(&awaitLock);
  return nullptr;
}

void readSignals() {
  ::pthread_sigmask(SIG_UNBLOCK, &caughtSet, nullptr);
  for (;;) {
    // Waiting in poll rather than in read: a thread sanitizer runs a
    // signal's handler at once only in the calls it knows to block, which
    // poll is and, in older runtimes, read is not.
    struct pollfd ready = {pipeRead, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    Record r;
    const ssize_t n = ::read(pipeRead, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) return;
    if (r.number == 0) {
      noteRead(true);
      continue;
    }
    ::pthread_mutex_lock(&lock);
    // A signal taken goes to the scopes that take it, should they still be
    // open, and is dropped otherwise; one kept ends the program unless a
    // scope is open.
    if (r.taken == 0 && openScopes == 0) {
      ::pthread_mutex_unlock(&lock);
      const CaughtSignal f = FirstStopSignal();
      EndBySignal(f.number != 0 ? f.number : r.number);
    }
    for (StopScope* s = scopes; s != nullptr;) {
      StopScope* next = ScopeList::Next(s);
      const std::uint64_t takes = ScopeList::Takes(s);
      if (r.taken != 0 ? (takes & bitOf(r.number)) != 0 : takes == 0) {
        ScopeList::Call(s, CaughtSignal{r.number, r.code});
      }
      s = next;
    }
    ::pthread_mutex_unlock(&lock);
    noteRead(false);
  }
}

void setActions(const sigset_t& set, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  if (handler != nullptr) {
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
  } else {
    sa.sa_handler = SIG_DFL;
  }
  // One handler at a time.
  sa.sa_mask = set;
  for (int sig : kStopSignals) {
    if (sigismember(&set, sig)) ::sigaction(sig, &sa, nullptr);
  }
}

// Whether a caught stop signal is pending for the calling thread: sent
// to the process (or to this thread) and not yet delivered.
bool caughtPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int sig : kStopSignals) {
    if (sigismember(&caughtSet, sig) == 1 && sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

// Waits, under `awaitLock`, for the signal thread to pass on a record or
// answer a mark; the test hook hears of a call's first wait.
void waitPassedOn(bool& waited) {
  if (!waited && awaitHook != nullptr) awaitHook();
  waited = true;
  ::pthread_cond_wait(&passedOn, &awaitLock);
}

// Writes a mark behind every record in the pipe, under `awaitLock`; its
// number among the marks, or 0 when the pipe cannot take it (full: try
// again once something has been read; or failing: nothing to await).
std::uint64_t writeMark(bool& full) {
  const Record mark{0, 0, 0};
  ssize_t n;
  do {
    n = ::write(pipeWrite.load(std::memory_order_relaxed), &mark, sizeof mark);
  } while (n < 0 && errno == EINTR);
  full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return n == static_cast<ssize_t>(sizeof mark) ? ++marksWritten : 0;
}

Status failed(const char* what, int errnum) {
  return Error(std::string("catch stop signals: ") + what + ": " + base::ErrnoText(errnum),
               base::ErrorKind::kIO);
}

}  // namespace

std::span<const int> StopSignalNumbers() { return kStopSignals; }

std::span<const int> EndRequestSignals() { return kEndRequests; }

Status CatchStopSignals() {
  if (catching.load()) return std::nullopt;
  atStart = current();
  noted.store(true);
  sigemptyset(&caughtSet);
  for (int sig : kStopSignals) {
    if (!sigismember(&atStart.ignored, sig)) sigaddset(&caughtSet, sig);
  }

  int fds[2];
  if (::pipe(fds) != 0) return failed("pipe", errno);
  // Closed on the way out of any failure; given up to the globals above
  // once the signal thread runs.
  UniqueFd readEnd = aboveStreams(fds[0]);
  const int readErrno = errno;
  UniqueFd writeEnd = aboveStreams(fds[1]);
  const int writeErrno = errno;
  if (!readEnd.valid() || !writeEnd.valid() ||
      ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    const int errnum = !readEnd.valid() ? readErrno : !writeEnd.valid() ? writeErrno : errno;
    return failed("pipe", errnum);
  }
  pipeRead = readEnd.get();
  pipeWrite.store(writeEnd.get());

  // Blocked here, and so in every thread started from now on; the signal
  // thread alone lets them in.
  sigset_t oldMask;
  ::pthread_sigmask(SIG_BLOCK, &caughtSet, &oldMask);
  setActions(caughtSet, onStopSignal);
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    // A size the system refuses (below its minimum) leaves its default.
    ::pthread_attr_setstacksize(&attr, kSignalThreadStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = ::pthread_create(&thread, &attr, signalThread, nullptr);
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    setActions(caughtSet, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    // Forgotten before the ends are closed, on the way out.
    pipeWrite.store(-1);
    pipeRead = -1;
    return failed("pthread_create", rc);
  }
  // The signal thread reads the one, the handler writes the other, until
  // the process ends.
  readEnd.release();
  writeEnd.release();
  catching.store(true);
  return std::nullopt;
}

bool StopSignalCaught(int sig) { return catching.load() && sigismember(&caughtSet, sig) == 1; }

StartingSignals SignalsAtStart() { return noted.load() ? atStart : current(); }

CaughtSignal FirstStopSignal() {
  const std::uint64_t v = first.load();
  return {static_cast<int>(v >> 32), static_cast<int>(static_cast<std::uint32_t>(v))};
}

StopScope::StopScope(Listener listener, void* arg, std::span<const int> takes)
    : listener_(listener), arg_(arg) {
  if (!catching.load()) return;
  for (int sig : takes) {
    if (StopSignalCaught(sig)) takes_ |= bitOf(sig);
  }
  ::pthread_mutex_lock(&lock);
  next_ = scopes;
  if (scopes != nullptr) scopes->prev_ = this;
  scopes = this;
  ++openScopes;
  open_ = true;
  takenNow.store(takenNow.load(std::memory_order_relaxed) | takes_, std::memory_order_release);
  if (const CaughtSignal f = FirstStopSignal();
      f.number != 0 && listener_ != nullptr && takes_ == 0) {
    listener_(arg_, f);
  }
  ::pthread_mutex_unlock(&lock);
}

StopScope::~StopScope() {
  if (!open_) return;
  ::pthread_mutex_lock(&lock);
  if (prev_ != nullptr) prev_->next_ = next_;
  else scopes = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  const bool last = --openScopes == 0;
  if (takes_ != 0) {
    std::uint64_t still = 0;
    for (StopScope* s = scopes; s != nullptr; s = s->next_) still |= s->takes_;
    takenNow.store(still, std::memory_order_release);
  }
  ::pthread_mutex_unlock(&lock);
  if (last) {
    if (const CaughtSignal f = FirstStopSignal(); f.number != 0) EndBySignal(f.number);
  }
}

void AwaitPendingStopSignals() {
  if (!catching.load()) return;
  bool waited = false;
  ::pthread_mutex_lock(&awaitLock);
  while (!signalThreadGone) {
    // The signal thread reads the mark only once it is back in its own
    // code, and a signal pending for it is delivered (its handler run)
    // before that: so by the answer every signal pending when the mark
    // was written has been handled, even one the thread had taken from
    // the system but not yet run the handler for.
    bool full = false;
    const std::uint64_t mark = writeMark(full);
    if (mark == 0) {
      if (!full) break;
      waitPassedOn(waited);
      continue;
    }
    while (!signalThreadGone && marksAnswered < mark) waitPassedOn(waited);
    while (!signalThreadGone &&
           recordsPassedOn < recordsWritten.load(std::memory_order_acquire)) {
      waitPassedOn(waited);
    }
    if (!caughtPending()) break;
    // One sent since the mark, or one sent to this thread alone, which
    // only this thread can take: let it in here, then await its record.
    sigset_t old;
    ::pthread_sigmask(SIG_UNBLOCK, &caughtSet, &old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::pthread_mutex_unlock(&awaitLock);
}

void SetAwaitHookForTests(void (*hook)()) {
  ::pthread_mutex_lock(&awaitLock);
  awaitHook = hook;
  ::pthread_mutex_unlock(&awaitLock);
}

void TakeFileSizeSignal() {
  if (!StopSignalCaught(SIGXFSZ)) return;
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, SIGXFSZ);
  // A signal pending and unblocked is delivered before the call returns.
  ::pthread_sigmask(SIG_UNBLOCK, &one, &old);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void EndBySignal(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace sys
