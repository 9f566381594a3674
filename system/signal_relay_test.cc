#include "system/signal_relay.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <utility>
#include <vector>

namespace sys {
namespace {

// What the relay under test sent, in order.
std::vector<std::pair<pid_t, int>> sent;

int Record(pid_t pid, int sig) {
  sent.emplace_back(pid, sig);
  return 0;
}

// A code of a signal no process sent: a terminal's (the kernel's on
// Linux; 0 on macOS, whose terminal signals carry none).
#ifdef SI_KERNEL
constexpr int kTerminal = SI_KERNEL;
#else
constexpr int kTerminal = 0;
#endif

// One step of a relay's life: a signal caught, the child started (as
// `pid`) or ended.
struct Step {
  enum class Kind { kSignal, kStarted, kEnded } kind;
  CaughtSignal sig = {};
  pid_t pid = 0;
};

Step Signal(int number, int code) { return {Step::Kind::kSignal, {number, code}}; }
Step Started(pid_t pid) { return {Step::Kind::kStarted, {}, pid}; }
Step Ended() { return {Step::Kind::kEnded}; }

// Only what another process sent reaches the child, and only while it
// can: at once while it runs, once it runs when it came before, never
// once it has ended (its id may be another process's once reaped).
TEST(SignalRelayTest, PassesOnWhatAnotherProcessSentWhileTheChildIsThere) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<pid_t, int>> want;
  };
  const Case cases[] = {
      {"kill while it runs", {Started(42), Signal(SIGTERM, SI_USER)}, {{42, SIGTERM}}},
      {"sigqueue while it runs", {Started(42), Signal(SIGINT, SI_QUEUE)}, {{42, SIGINT}}},
      {"a terminal's", {Started(42), Signal(SIGINT, kTerminal)}, {}},
      {"before it runs, in the order of their numbers, each once",
       {Signal(SIGTERM, SI_USER), Signal(SIGINT, SI_QUEUE), Signal(SIGTERM, SI_USER),
        Signal(SIGQUIT, kTerminal), Started(42), Signal(SIGHUP, SI_USER)},
       {{42, SIGINT}, {42, SIGTERM}, {42, SIGHUP}}},
      {"once it has ended", {Started(42), Signal(SIGHUP, SI_USER), Ended(),
                             Signal(SIGTERM, SI_USER)},
       {{42, SIGHUP}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    SignalRelay relay(Record);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Kind::kSignal:
          relay(step.sig);
          break;
        case Step::Kind::kStarted:
          relay.Started(step.pid);
          break;
        case Step::Kind::kEnded:
          relay.Ended();
          break;
      }
    }
    EXPECT_EQ(sent, c.want);
  }
}

}  // namespace
}  // namespace sys
