// Threads (threads.h) on POSIX systems: pthreads.

#include "system/threads.h"

#include <signal.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "system/signals.h"

namespace sys {
namespace {

// The stop signals as a set, blocked in every worker thread.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : StopSignalNumbers()) sigaddset(&set, sig);
  return set;
}

base::Error CreateError(int rc) {
  return base::Error(std::string("pthread_create: ") + base::ErrnoText(rc), base::ErrorKind::kIO);
}

// One call of RunOnThreads' function, on a thread of its own.
struct Call {
  const std::function<void(std::size_t)>* fn;
  std::size_t i;
  std::exception_ptr failed;  // what it threw, kept for the calling thread
};

void RunOne(Call& call) noexcept {
  try {
    (*call.fn)(call.i);
  } catch (...) {
    call.failed = std::current_exception();
  }
}

void* RunCall(void* arg) noexcept {
  RunOne(*static_cast<Call*>(arg));
  return nullptr;
}

}  // namespace

Worker::Worker(Worker&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    Join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

base::Result<Worker> Worker::Start(void* (*body)(void*), void* arg, std::size_t stack) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr)) return {{}, CreateError(rc)};
  // A stack size the system refuses (below its minimum) leaves its default.
  if (stack != 0) ::pthread_attr_setstacksize(&attr, stack);
  // The new thread starts with the stop signals blocked.
  const sigset_t stop = StopSet();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  Worker w;
  int rc = ::pthread_create(&w.handle_, &attr, body, arg);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return {{}, CreateError(rc)};
  w.joinable_ = true;
  return {std::move(w), std::nullopt};
}

void Worker::Join() noexcept {
  if (joinable_) ::pthread_join(handle_, nullptr);
  joinable_ = false;
}

std::size_t RunOnThreads(std::size_t n, const std::function<void(std::size_t)>& fn,
                         std::size_t stack, const std::function<bool(std::size_t)>& mayStart) {
  std::vector<Call> calls;
  std::vector<Worker> workers;
  try {
    // Reserved up front: a call's address does not change once its thread
    // has it.
    calls.reserve(n > 1 ? n - 1 : 0);
    workers.reserve(n > 1 ? n - 1 : 0);
  } catch (const std::bad_alloc&) {
    n = 1;  // no room to note the threads: this one alone
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (mayStart && !mayStart(i)) break;
    Call& call = calls.emplace_back(Call{&fn, i, nullptr});
    try {
      base::Result<Worker> w = Worker::Start(&RunCall, &call, stack);
      if (!w.ok()) break;
      workers.push_back(std::move(w.value));
    } catch (const std::bad_alloc&) {
      break;  // not even the failure's text could be had
    }
  }
  Call here{&fn, 0, nullptr};
  RunOne(here);
  for (Worker& w : workers) w.Join();
  if (here.failed) std::rethrow_exception(here.failed);
  for (std::size_t k = 0; k < workers.size(); ++k) {
    if (calls[k].failed) std::rethrow_exception(calls[k].failed);
  }
  return workers.size() + 1;
}

}  // namespace sys
