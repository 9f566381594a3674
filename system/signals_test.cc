#include "system/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/platform.h"
#include "system/threads.h"
#include "testing/disk_util.h"

namespace sys {
namespace {

// Every case runs in a child process of its own (a death test), since
// CatchStopSignals is once per process and the end it gives is the
// process's: this one never calls it.

// A listener that notes each signal and tells the waiting thread through a
// pipe, so that the test waits for a sign rather than a time.
struct Noted {
  int fds[2] = {-1, -1};
  Noted() {
    if (::pipe(fds) != 0) std::abort();
  }
  void operator()(const CaughtSignal& sig) const {
    const int n[2] = {sig.number, sig.code};
    if (::write(fds[1], n, sizeof n) != sizeof n) std::abort();
  }
  // The next signal passed to the listener.
  CaughtSignal Next() const {
    int n[2];
    if (::read(fds[0], n, sizeof n) != sizeof n) std::abort();
    return {n[0], n[1]};
  }
};

// Core-dumping signals (SIGQUIT, SIGXCPU, SIGXFSZ) leave no core file.
void noCores() {
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

bool blockedHere(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Each stop signal caught while a scope is open is passed on with its
// number and how it was sent, and ends the process only once the last
// scope closes; one ignored at start stays ignored, unblocked, and is
// never seen (the next caught signal is the first).
TEST(StopSignalsTest, EachIsCaughtUnlessIgnoredAtStart) {
  for (int sig : StopSignalNumbers()) {
    for (bool ignored : {false, true}) {
      SCOPED_TRACE(SignalName(sig) + (ignored ? ", ignored at start" : ""));
      const int marker = sig == SIGUSR2 ? SIGUSR1 : SIGUSR2;
      const int ends = ignored ? marker : sig;
      const auto statement = [&]{
            noCores();
            if (ignored) ::signal(sig, SIG_IGN);
            if (CatchStopSignals()) std::_Exit(2);
            std::fprintf(stderr, "caught %d blocked %d\n", StopSignalCaught(sig),
                         blockedHere(sig));
            struct sigaction now;
            ::sigaction(sig, nullptr, &now);
            if (ignored && now.sa_handler != SIG_IGN) std::_Exit(3);
            Noted noted;
            StopScope scope(noted);
            ::kill(::getpid(), sig);
            if (ignored) ::kill(::getpid(), marker);
            const CaughtSignal got = noted.Next();
            std::fprintf(stderr, "got %d user %d first %d\n", got.number, got.code == SI_USER,
                         FirstStopSignal().number);
          };
      EXPECT_EXIT(statement(),
          ::testing::KilledBySignal(ends),
          (ignored ? "caught 0 blocked 0\n" : "caught 1 blocked 1\n") + std::string("got ") +
              std::to_string(ends) + " user 1 first " + std::to_string(ends) + "\n");
    }
  }
}

// Without an open scope a stop signal ends the process at once.
TEST(StopSignalsTest, EndsTheProcessAtOnceOutsideAScope) {
  const auto statement = [&]{
        if (CatchStopSignals()) std::_Exit(2);
        ::kill(::getpid(), SIGTERM);
        // Never answered: only the signal ends the wait.
        int fds[2];
        char c;
        if (::pipe(fds) == 0) [[maybe_unused]] ssize_t n = ::read(fds[0], &c, 1);
        std::_Exit(3);
      };
  EXPECT_EXIT(statement(),
      ::testing::KilledBySignal(SIGTERM), "");
}

// A second signal, of another kind, is passed on too but changes nothing:
// the process ends by the first, once the outer of two scopes closes; a
// scope opened afterwards hears of the first at once.
TEST(StopSignalsTest, ASecondSignalIsRememberedAndTheFirstCounts) {
  const auto statement = [&]{
        if (CatchStopSignals()) std::_Exit(2);
        StopScope outer;
        {
          Noted noted;
          StopScope inner(noted);
          ::kill(::getpid(), SIGINT);
          const int a = noted.Next().number;
          ::kill(::getpid(), SIGTERM);
          const int b = noted.Next().number;
          std::fprintf(stderr, "%d %d ", a, b);
        }
        Noted late;
        StopScope again(late);
        std::fprintf(stderr, "late %d first %d\n", late.Next().number, FirstStopSignal().number);
      };
  EXPECT_EXIT(statement(),
      ::testing::KilledBySignal(SIGINT),
      std::to_string(SIGINT) + " " + std::to_string(SIGTERM) + " late " +
          std::to_string(SIGINT) + " first " + std::to_string(SIGINT) + "\n");
}

// Sends `sig` to this process as sigqueue(3) does where the system has it
// (si_code SI_QUEUE), else as kill(2) does; kQueued is the code it gives.
#if defined(__APPLE__)
constexpr int kQueued = SI_USER;
void Queue(int sig) { ::kill(::getpid(), sig); }
#else
constexpr int kQueued = SI_QUEUE;
void Queue(int sig) { ::sigqueue(::getpid(), sig, sigval{}); }
#endif

std::string Described(const CaughtSignal& sig) {
  return std::to_string(sig.number) + "/" + std::to_string(sig.code);
}

// The signals a scope takes go to it, with how they were sent, and end
// nothing: not at once with no other scope open, not when it closes; once
// it has closed they are kept again like any other.
TEST(StopSignalsTest, AScopeTakesItsSignalsAndTheyEndNothing) {
  const auto statement = [&]{
        if (CatchStopSignals()) std::_Exit(2);
        std::string heard;
        {
          Noted taker;
          const int takes[] = {SIGINT, SIGTERM};
          StopScope taking(taker, takes);
          ::kill(::getpid(), SIGINT);
          heard = Described(taker.Next());
          Queue(SIGTERM);
          heard += " " + Described(taker.Next());
        }
        std::fprintf(stderr, "%s; first %d\n", heard.c_str(), FirstStopSignal().number);
        Noted noted;
        StopScope plain(noted);
        ::kill(::getpid(), SIGINT);
        std::fprintf(stderr, "then %d\n", noted.Next().number);
      };
  EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGINT),
              "^" + std::to_string(SIGINT) + "/" + std::to_string(SI_USER) + " " +
                  std::to_string(SIGTERM) + "/" + std::to_string(kQueued) + "; first 0\nthen " +
                  std::to_string(SIGINT) + "\n$");
}

// Beside a scope that takes some, a signal it does not take is not passed
// to it but to the other scopes, is kept, and ends the process once the
// last scope closes; the taken ones are passed to the taker alone.
TEST(StopSignalsTest, ASignalNotTakenIsKeptBesideOnesTaken) {
  const auto statement = [&]{
        if (CatchStopSignals()) std::_Exit(2);
        Noted other;
        StopScope plain(other);
        Noted taker;
        const int takes[] = {SIGINT, SIGTERM};
        StopScope taking(taker, takes);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGUSR1);
        ::kill(::getpid(), SIGTERM);
        const int a = taker.Next().number, b = taker.Next().number;
        std::fprintf(stderr, "taker %d %d; other %d; first %d\n", a, b, other.Next().number,
                     FirstStopSignal().number);
      };
  EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGUSR1),
              "taker " + std::to_string(SIGINT) + " " + std::to_string(SIGTERM) + "; other " +
                  std::to_string(SIGUSR1) + "; first " + std::to_string(SIGUSR1) + "\n");
}

// Where the signal thread is held while AwaitPendingStopSignals is
// called: a listener that, on SIGUSR1, sends SIGUSR2 and then waits for
// the test hook before going on. SIGUSR2 is then either pending for the
// process (the listener blocked it first, and lets it in only once let
// go) or handled, its record in the pipe, but not yet passed on.
struct Holder {
  bool keepPending = false;
  int entered[2] = {-1, -1};
  std::atomic<bool> sawSecond{false};
  // The pipe that lets the listener go on, and whether the hook wrote it.
  static inline int letGo = -1;
  static inline int readLetGo = -1;
  static inline std::atomic<bool> hooked{false};

  static void LetGo() {
    hooked = true;
    if (::write(letGo, "x", 1) != 1) std::abort();
  }
  void operator()(const CaughtSignal& sig) {
    if (sig.number == SIGUSR2) sawSecond = true;
    if (sig.number != SIGUSR1) return;
    sigset_t second;
    sigemptyset(&second);
    sigaddset(&second, SIGUSR2);
    if (keepPending) ::pthread_sigmask(SIG_BLOCK, &second, nullptr);
    ::kill(::getpid(), SIGUSR2);
    if (::write(entered[1], "x", 1) != 1) std::abort();
    // Answered by the hook, or once the call has returned.
    char c;
    if (::read(readLetGo, &c, 1) != 1) std::abort();
    if (keepPending) ::pthread_sigmask(SIG_UNBLOCK, &second, nullptr);
  }
};

// A stop signal sent before AwaitPendingStopSignals but not yet passed on
// by the signal thread (held in a listener) is passed on before the call
// returns, whether the system still holds it pending or its handler has
// run; the call waits for the signal thread rather than return at once.
TEST(StopSignalsTest, AwaitingPendingSignalsWaitsForTheSignalThread) {
  for (bool keepPending : {true, false}) {
    SCOPED_TRACE(keepPending ? "pending for the process" : "handled, not passed on");
    const auto statement = [&] {
      if (CatchStopSignals()) std::_Exit(2);
      int letGo[2];
      Holder holder;
      if (::pipe(letGo) != 0 || ::pipe(holder.entered) != 0) std::_Exit(2);
      Holder::letGo = letGo[1];
      Holder::readLetGo = letGo[0];
      holder.keepPending = keepPending;
      SetAwaitHookForTests(&Holder::LetGo);
      StopScope scope(holder);
      ::kill(::getpid(), SIGUSR1);
      char c;
      if (::read(holder.entered[0], &c, 1) != 1) std::_Exit(2);
      AwaitPendingStopSignals();
      const bool seen = holder.sawSecond;
      std::fprintf(stderr, "waited %d passed on %d\n", Holder::hooked.load(), seen);
      // Let go in any case, so that a call that returned too soon fails
      // rather than hangs.
      if (::write(letGo[1], "x", 1) != 1) std::_Exit(2);
    };
    EXPECT_EXIT(statement(), ::testing::KilledBySignal(SIGUSR1), "^waited 1 passed on 1\n$");
  }
}

class FileSizeSignalTest : public testutil::ScratchDirTest {};

// The SIGXFSZ that a worker's write past the file-size limit raises for
// that thread counts as caught by the time the write returns, and the
// process ends by it; worker threads start with every stop signal blocked.
TEST_F(FileSizeSignalTest, AWorkersOwnWritePastTheLimitIsCaught) {
  const std::string file = at("big");
  const auto statement = [&]{
        noCores();
        const struct rlimit limit = {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        if (CatchStopSignals()) std::_Exit(2);
        struct Arg {
          std::string path;
          std::string err;
          bool allBlocked = true;
        } arg{file, "", true};
        StopScope scope;
        auto body = [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          for (int sig : StopSignalNumbers()) a->allBlocked = a->allBlocked && blockedHere(sig);
          const int fd = ::open(a->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          const std::string bytes(8192, 'x');
          base::Status err = WriteAt(fd, a->path,
                                     {reinterpret_cast<const std::uint8_t*>(bytes.data()), 8192},
                                     4096);
          a->err = err ? err->Text() : "written";
          ::close(fd);
          return nullptr;
        };
        base::Result<Worker> w = Worker::Start(body, &arg, 64 << 10);
        if (!w.ok()) std::_Exit(2);
        w.value.Join();
        std::fprintf(stderr, "%s; blocked %d; first %d\n", arg.err.c_str(), arg.allBlocked,
                     FirstStopSignal().number);
      };
  EXPECT_EXIT(statement(),
      ::testing::KilledBySignal(SIGXFSZ),
      "write " + file + ": File too large; blocked 1; first " + std::to_string(SIGXFSZ) + "\n");
}

}  // namespace
}  // namespace sys
