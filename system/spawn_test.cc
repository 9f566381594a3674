#include "system/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/platform.h"
#include "testing/disk_util.h"

extern "C" char** environ;

namespace kestrelbox {
namespace {

namespace fsys = std::filesystem;
using testing::slurp;

// A scratch directory to run children in, or to look for programs in.
class SpawnTest : public testing::ScratchDirTest {};

base::Status Shell(const std::string& script, const ChildOptions& options,
                   const std::function<void()>& tick = {}) {
  return RunChild("/bin/sh", std::vector<std::string>{"sh", "-c", script}, options, tick);
}

ChildOptions Options(std::string dir, std::string out, std::string err) {
  ChildOptions o;
  o.Dir = std::move(dir);
  o.Stdout = std::move(out);
  o.Stderr = std::move(err);
  return o;
}

// The child's streams and directory are what the options say, and how it
// ended is told in the project's fixed texts.
TEST_F(SpawnTest, RunsTheChildAsAskedAndTellsHowItEnded) {
  fsys::create_directories(at("d"));
  std::ofstream(at("old")) << "an older and longer text\n";
  struct Case {
    const char* name;
    std::string script;
    ChildOptions options;
    std::string want;  // the error text, "" for success
    std::string file, content;  // a file the child wrote, and its bytes
  };
  const Case cases[] = {
      {"both streams into one file", "echo out; echo err >&2", Options("", at("log"), at("log")),
       "", at("log"), "out\nerr\n"},
      {"streams apart", "echo out; echo err >&2", Options("", at("o"), at("e")), "", at("e"),
       "err\n"},
      {"a file truncated", "echo new", Options("", at("old"), ""), "", at("old"), "new\n"},
      {"standard input the null device", "cat; echo read all", Options("", at("in"), ""), "",
       at("in"), "read all\n"},
      {"the working directory", "pwd > here", Options(at("d"), "", ""), "", at("d/here"),
       at("d") + "\n"},
      {"discarded", "echo out; echo err >&2", Options("", kNullDevice, kNullDevice), "", "", ""},
      {"an exit status", "exit 3", {}, "exit status 3", "", ""},
      {"a signal", "kill -KILL $$", {}, "signal: Killed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status err = Shell(c.script, c.options);
    EXPECT_EQ(err ? err->Text() : "", c.want);
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(c.file), c.content);
    }
  }
}

// Whether posix_spawn here reports a program that cannot be executed. An
// emulator such as qemu-user does not: it runs the child's exec after the
// spawn has returned, and the child exits with status 127.
bool SpawnReportsExecFailures(const std::string& missing) {
  char* const argv[] = {const_cast<char*>("none"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, missing.c_str(), nullptr, nullptr, argv, environ) != 0) return true;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

// What cannot be started, named as the options ask.
TEST_F(SpawnTest, NamesWhatCannotBeStarted) {
  if (!SpawnReportsExecFailures(at("none"))) {
    GTEST_SKIP() << "posix_spawn here does not report exec failures (an emulator)";
  }
  const std::vector<std::string> argv = {"none"};
  base::Status err = RunChild(at("none"), argv, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "start " + at("none") + ": No such file or directory");
  ChildOptions forkExec;
  forkExec.StartOp = "fork/exec";
  err = RunChild(at("none"), argv, forkExec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "fork/exec " + at("none") + ": No such file or directory");
}

// With EndOnStopSignal a stop signal ends the child and, through its
// process group, what it started; one caught before keeps it from starting.
TEST_F(SpawnTest, AStopSignalEndsTheChildAndWhatItStarted) {
  const std::string ready = at("ready"), late = at("late");
  // A grandchild that notes its end on a pipe, started in the background.
  // Only the shells hold the pipe's writing end (sleep is given it
  // closed): once they have ended, what it says is all there is.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_LT(ends[1], 10) << "a shell redirects descriptors 0 to 9 only";
  const std::string w = std::to_string(ends[1]);
  const std::string script = "sh -c 'trap \"echo ended >&" + w + "; exit 0\" TERM; touch " +
                             ready + "; sleep 30 " + w + ">&- & wait' & wait";
  ChildOptions options;
  options.EndOnStopSignal = true;
  CatchStopSignals();
  int ticks = 0;
  base::Status err = Shell(script, options, [&] {
    ++ticks;
    if (fsys::exists(ready)) ::raise(SIGTERM);
  });
  const int caught = CaughtStopSignal();
  base::Status again = Shell("touch " + late, options);
  ReleaseStopSignals();

  EXPECT_EQ(err, base::Error("interrupted"));
  EXPECT_EQ(caught, SIGTERM);
  EXPECT_GE(ticks, 1);
  ::close(ends[1]);
  std::string noted;
  char buf[64];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    noted.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  EXPECT_EQ(noted, "ended\n");
  EXPECT_EQ(again, base::Error("interrupted"));
  EXPECT_FALSE(fsys::exists(late));
}

// LookPath searches PATH like a shell: in order, an empty element meaning
// the current directory, skipping what cannot be executed.
TEST_F(SpawnTest, LookPathFindsTheFirstExecutable) {
  for (const char* d : {"plain", "dir/open", "good", "also"}) fsys::create_directories(at(d));
  for (const char* f : {"plain/open", "good/open", "also/open"}) {
    std::ofstream(at(f)) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(at(f).c_str(), std::string_view(f) == "plain/open" ? 0644 : 0755), 0);
  }
  const std::string notFound = "exec: \"open\": executable file not found in $PATH";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {at("plain") + ":" + at("dir") + ":" + at("good") + ":" + at("also"),
       at("good/open")},
      {at("plain") + "::" + at("also"), "./open"},
      {at("plain") + ":", "./open"},
      {at("plain") + ":" + at("dir"), notFound},
      {"", notFound},
  };
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  fsys::path oldCwd = fsys::current_path();
  fsys::current_path(at("good"));
  for (const Case& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    base::Result<std::string> got = LookPath("open");
    EXPECT_EQ(got.ok() ? got.value : got.err->Text(), c.want) << "PATH=" << c.path;
  }
  fsys::current_path(oldCwd);
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace kestrelbox
