// A mutex and a condition variable that clang's thread-safety analysis
// (-Wthread-safety) understands, and the attributes that say which data a
// mutex guards and which functions must hold it. The standard library's
// std::mutex carries no such attributes. With other compilers the
// attributes are empty and nothing is checked.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KB_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (`x` names the kind in warnings).
#define CAPABILITY(x) KB_THREAD_ATTRIBUTE(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY KB_THREAD_ATTRIBUTE(scoped_lockable)
// Data read and written only with the mutex `x` held.
#define GUARDED_BY(x) KB_THREAD_ATTRIBUTE(guarded_by(x))
// Data a pointer (or smart pointer) points to, read and written only with
// the mutex `x` held.
#define PT_GUARDED_BY(x) KB_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called with the mutexes held (and leaving them held).
#define REQUIRES(...) KB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called without the mutexes held (it takes them itself).
#define EXCLUDES(...) KB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the mutexes (or this lock) and returns holding them.
#define ACQUIRE(...) KB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that lets go of the mutexes (or this lock).
#define RELEASE(...) KB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function the analysis is not to look into.
#define NO_THREAD_SAFETY_ANALYSIS KB_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace base {

class CondVar;

// std::mutex, annotated: not recursive, not copyable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for the scope it lives in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// std::condition_variable over a Mutex. A waiter tests its condition in
// a loop around Wait, with the mutex held, so that the analysis sees the
// data it reads guarded:
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  // Lets go of `mu`, waits until notified (or woken for no reason), and
  // takes `mu` again before it returns.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
