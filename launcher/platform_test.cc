#include "launcher/platform.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace kestrelbox {
namespace {

// The log line after a signal reads the same on every system, whatever the
// C library's strsignal says there.
TEST(SignalNameTest, FixedTexts) {
  struct Case {
    int sig;
    const char* want;
  };
  const Case cases[] = {
      {SIGKILL, "Killed"},
      {SIGTERM, "Terminated"},
      {SIGINT, "Interrupt"},
      {SIGSEGV, "Segmentation fault"},
      {SIGABRT, "Aborted"},
      {SIGHUP, "Hangup"},
      {SIGPIPE, "Broken pipe"},
      {0, "Unknown signal 0"},
      {1000, "Unknown signal 1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalName(c.sig), c.want) << "signal " << c.sig;
  }
}

}  // namespace
}  // namespace kestrelbox
