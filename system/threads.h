// Threads: one worker thread, and a function run on several at once. The
// only way the project starts a thread (the signal thread aside, which
// signals-posix.cc starts with the stop signals' own mask).
#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

#include "base/error.h"

namespace sys {

// A thread that never receives the stop signals (system/signals.h): it
// starts with them blocked, and they go to the signal thread (or, without
// one, to a thread that does not block them). Move-only: one Worker owns
// the thread. Destroying or assigning over a Worker whose thread was not
// joined joins it first. A default-constructed or moved-from Worker holds
// no thread.
class Worker {
 public:
  Worker() = default;
  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Join(); }

  // Starts `body(arg)`, which must not throw, on a new thread with a stack
  // of `stack` bytes; 0, or a size the system refuses (below its minimum),
  // leaves the system's default. Fails with "pthread_create: ..." when no
  // thread can be started (no memory, the process's thread limit).
  static base::Result<Worker> Start(void* (*body)(void*), void* arg, std::size_t stack);

  // Waits for the thread to end; nothing when it holds none (or was
  // joined already).
  void Join() noexcept;

  bool joinable() const { return joinable_; }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// Runs fn(0) on the calling thread and fn(1) ... fn(n - 1) each on a Worker
// of its own with a stack of `stack` bytes (0: the system's default),
// started in order before fn(0) is called; returns, once every call made
// has returned, how many were made. A thread that cannot be started (or
// whose state cannot be allocated) ends the starting: its call and those
// after it are not made, so that callers share their work out from a
// common queue. `mayStart` (for tests), when set, is called on the calling
// thread before thread i is started; false makes that start fail. n of 0
// is taken as 1. An exception out of fn, on any thread, never crosses it:
// it is kept, and once every call has returned the first of them (in the
// order of i) is thrown again here, on the calling thread.
std::size_t RunOnThreads(std::size_t n, const std::function<void(std::size_t)>& fn,
                         std::size_t stack = 0,
                         const std::function<bool(std::size_t)>& mayStart = {});

}  // namespace sys
