#include "system/threads.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/signals.h"

namespace sys {
namespace {

// Each call is made once, on a thread of its own (the first on the calling
// thread), and all have returned when RunOnThreads does; a start that
// fails ends the starting there.
TEST(RunOnThreadsTest, RunsEachCallOnceUpToTheFirstFailedStart) {
  struct Case {
    const char* name;
    std::size_t n;
    std::size_t failingStart;  // the start that fails; 0: none
    std::size_t calls;
  };
  const Case cases[] = {
      {"one", 1, 0, 1},
      {"none asked for", 0, 0, 1},
      {"four", 4, 0, 4},
      {"the third start fails", 4, 3, 3},
      {"the first start fails", 4, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> made(c.n == 0 ? 1 : c.n);
    std::vector<std::thread::id> ids(made.size());
    std::vector<std::size_t> asked;
    const std::size_t ran = RunOnThreads(
        c.n,
        [&](std::size_t i) {
          ++made[i];
          ids[i] = std::this_thread::get_id();
        },
        64 << 10, [&](std::size_t i) {
          asked.push_back(i);
          return i != c.failingStart;
        });
    EXPECT_EQ(ran, c.calls);
    EXPECT_EQ(ids[0], std::this_thread::get_id());
    std::set<std::thread::id> distinct;
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].load(), i < c.calls ? 1 : 0) << "call " << i;
      if (i < c.calls) distinct.insert(ids[i]);
    }
    EXPECT_EQ(distinct.size(), c.calls);
    const std::size_t lastAsked = c.failingStart != 0 ? c.failingStart : (c.n > 1 ? c.n - 1 : 0);
    ASSERT_EQ(asked.size(), lastAsked);
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], i + 1);
  }
}

// The workers block the stop signals.
TEST(WorkerTest, StartsWithTheStopSignalsBlocked) {
  struct Arg {
    bool allBlocked = true;
  } arg;
  auto body = [](void* p) -> void* {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : StopSignalNumbers()) {
      static_cast<Arg*>(p)->allBlocked &= sigismember(&mask, sig) == 1;
    }
    return nullptr;
  };
  base::Result<Worker> w = Worker::Start(body, &arg, 0);
  ASSERT_TRUE(w.ok()) << w.err->Text();
  w.value.Join();
  EXPECT_TRUE(arg.allBlocked);
}

// One Worker owns its thread: a move leaves the source empty, and the
// thread is joined once, by whichever holds it (its destructor included).
TEST(WorkerTest, MovedWorkerOwnsTheThreadAlone) {
  std::atomic<int> ran{0};
  auto body = [](void* p) -> void* {
    ++*static_cast<std::atomic<int>*>(p);
    return nullptr;
  };
  {
    base::Result<Worker> w = Worker::Start(body, &ran, 64 << 10);
    ASSERT_TRUE(w.ok());
    Worker moved(std::move(w.value));
    EXPECT_FALSE(w.value.joinable());
    EXPECT_TRUE(moved.joinable());
    w.value.Join();  // holds nothing: no effect
    Worker assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.joinable());
    ASSERT_TRUE(assigned.joinable());
    // Assigning over a running worker joins it first.
    base::Result<Worker> second = Worker::Start(body, &ran, 64 << 10);
    ASSERT_TRUE(second.ok());
    assigned = std::move(second.value);
    EXPECT_GE(ran.load(), 1);
  }  // the destructor joins the second
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
// What a call throws, on a worker or on the calling thread, is thrown
// again on the calling thread once every call has returned: the first in
// the order of the calls.
TEST(RunOnThreadsTest, AnExceptionComesBackOnTheCallingThread) {
  struct Case {
    const char* name;
    std::vector<std::size_t> throwing;
    std::size_t want;  // the call whose exception comes back
  };
  const Case cases[] = {
      {"a worker", {2}, 2},
      {"the calling thread", {0}, 0},
      {"two workers", {3, 1}, 1},
      {"all", {0, 1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> returned(4);
    const std::thread::id caller = std::this_thread::get_id();
    try {
      RunOnThreads(4, [&](std::size_t i) {
        returned[i] = 1;
        for (std::size_t t : c.throwing) {
          if (t == i) throw std::runtime_error(std::to_string(i));
        }
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::to_string(c.want));
      EXPECT_EQ(std::this_thread::get_id(), caller);
    }
    for (std::size_t i = 0; i < returned.size(); ++i) EXPECT_EQ(returned[i], 1) << i;
  }
}

}  // namespace sys
