#include "system/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/platform.h"
#include "system/signals.h"
#include "system/threads.h"
#include "testing/disk_util.h"

extern "C" char** environ;

namespace sys {
namespace {

namespace fsys = std::filesystem;
using testutil::slurp;

// A scratch directory to run children in, or to look for programs in.
class SpawnTest : public testutil::ScratchDirTest {};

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
      EXPECT_EQ(testutil::slurp(c.file), c.content);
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

// With EndOnStopSignal a stop signal ends the child at once and, through
// its process group, what it started; one caught before keeps it from
// starting. In a child process (a death test): CatchStopSignals is once
// per process, and the process ends by the signal once its scope closes.
TEST_F(SpawnTest, AStopSignalEndsTheChildAndWhatItStarted) {
  const std::string ended = at("ended"), late = at("late");
  ASSERT_EQ(::mkfifo(ended.c_str(), 0600), 0);
  const auto statement = [&]{
        if (CatchStopSignals()) std::_Exit(2);
        StopScope hold;
        // A grandchild that says when it ends, started in the background;
        // once it listens, it sends the signal to the test itself, and
        // runs until it is ended.
        const std::string script = "sh -c 'trap \"echo ended > " + ended +
                                   "; exit 0\" TERM; kill -TERM " +
                                   std::to_string(::getpid()) + "; while :; do :; done' & wait";
        ChildOptions options;
        options.EndOnStopSignal = true;
        base::Status err = Shell(script, options);
        // Answered only once the grandchild had SIGTERM.
        const std::string said = testutil::slurp(ended);
        base::Status again = Shell("touch " + late, options);
        std::fprintf(stderr, "%s; %s; %s; late %d; first %d\n",
                     err ? err->Text().c_str() : "ok", said.c_str(),
                     again ? again->Text().c_str() : "ok", fsys::exists(late) ? 1 : 0,
                     FirstStopSignal().number);
      };
  EXPECT_EXIT(statement(),
      ::testing::KilledBySignal(SIGTERM),
      "interrupted; ended\n; interrupted; late 0; first " + std::to_string(SIGTERM) + "\n");
}

// Sends `sig` to this process as sigqueue(3) does where the system has it
// (si_code SI_QUEUE), else as kill(2) does.
void Queue(int sig) {
#if defined(__APPLE__)
  ::kill(::getpid(), sig);
#else
  ::sigqueue(::getpid(), sig, sigval{});
#endif
}

// This process made the leader of a session of its own, whose controlling
// terminal is a new pseudo-terminal: the descriptors of its two sides.
struct Terminal {
  int master = -1, slave = -1;
};
Terminal OwnTerminal() {
  Terminal t;
  if (::setsid() < 0) return t;
  t.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0) return t;
  const char* name = ::ptsname(t.master);
  t.slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
  if (t.slave >= 0 && ::ioctl(t.slave, TIOCSCTTY, 0) != 0) t.slave = -1;
  return t;
}

// What the test's second thread does while the child runs: waits until
// the child listens, makes the terminal send SIGQUIT (which reaches this
// process alone: the child has a session of its own), then sends this
// process SIGINT by sigqueue and SIGTERM by kill, each once the child has
// answered the one before. It notes every line the child wrote.
struct Sender {
  std::string said;  // the child's output, a fifo
  Terminal term;
  std::string lines;

  static void* Main(void* arg) {
    auto* s = static_cast<Sender*>(arg);
    FILE* in = std::fopen(s->said.c_str(), "r");
    if (in == nullptr) std::abort();
    char line[64];
    const auto next = [&] {
      if (std::fgets(line, sizeof line, in) == nullptr) return false;
      s->lines += line;
      return true;
    };
    if (!next()) std::abort();  // "ready"
    // The terminal's own SIGQUIT character, then a line: once the line can
    // be read, the signal was sent.
    struct termios tio;
    if (::tcgetattr(s->term.slave, &tio) != 0) std::abort();
    const char keys[] = {static_cast<char>(tio.c_cc[VQUIT])};
    if (::write(s->term.master, keys, 1) != 1 || ::write(s->term.master, "x\n", 2) != 2) {
      std::abort();
    }
    char echoed[8];
    if (::read(s->term.slave, echoed, sizeof echoed) != 2) std::abort();
    Queue(SIGINT);
    if (!next()) std::abort();
    ::kill(::getpid(), SIGTERM);
    while (next()) {
    }
    std::fclose(in);
    return nullptr;
  }
};

// With PassOnEndSignals the signals that ask a program to end reach the
// child when another process sent them (sigqueue, kill), not when a
// terminal did; none of them ends the program, which is told the child's
// status. In a child process (a death test): a session and a terminal of
// its own, and CatchStopSignals once.
TEST_F(SpawnTest, PassesOnTheSignalsAnotherProcessSent) {
  const std::string said = at("said"), block = at("block");
  ASSERT_EQ(::mkfifo(said.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(block.c_str(), 0600), 0);
  const auto statement = [&]{
        Sender sender{said, OwnTerminal(), ""};
        if (sender.term.slave < 0) std::_Exit(2);
        if (CatchStopSignals()) std::_Exit(2);
        // Says which signal it had, one line each, until SIGTERM, which
        // ends it with status 3; meanwhile waits for a job that never
        // ends on its own.
        const std::string script =
            "trap 'echo INT' INT; trap 'echo QUIT' QUIT; trap 'echo TERM; kill $!; exit 3' TERM; "
            "cat " + block + " > /dev/null & echo ready; while :; do wait $!; done";
        base::Result<Worker> thread = Worker::Start(&Sender::Main, &sender, 0);
        if (!thread.ok()) std::_Exit(2);
        ChildOptions options;
        options.Stdout = said;
        options.NewSession = true;
        options.PassOnEndSignals = true;
        base::Result<ChildEnd> end =
            RunChildToEnd("/bin/sh", std::vector<std::string>{"sh", "-c", script}, options);
        thread.value.Join();
        std::fprintf(stderr, "%s| %s; first %d\n", sender.lines.c_str(),
                     end.ok() ? end.value.Text().c_str() : end.err->Text().c_str(),
                     FirstStopSignal().number);
        std::_Exit(0);
      };
  EXPECT_EXIT(statement(), ::testing::ExitedWithCode(0),
              "^ready\nINT\nTERM\n\\| exit status 3; first 0\n$");
}

// The tick is called, on the calling thread, while the child runs: here
// the child ends only once a tick has answered it.
TEST_F(SpawnTest, TicksWhileTheChildRuns) {
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int ticks = 0;
  const pthread_t self = ::pthread_self();
  bool onCaller = true;
  base::Status err = Shell("read x < " + fifo, {}, [&] {
    ++ticks;
    onCaller = onCaller && ::pthread_equal(self, ::pthread_self());
    // Fails (ENXIO) until the child has the fifo open for reading.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, "go\n", 3);
      ::close(fd);
    }
  });
  EXPECT_EQ(err, std::nullopt);
  EXPECT_GE(ticks, 1);
  EXPECT_TRUE(onCaller);
}

// The bits of the line "<key>:\t<hex>" of /proc/self/status's text.
std::uint64_t statusBits(const std::string& status, const std::string& key) {
  const std::size_t at = status.find("\n" + key + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  // The standard signals alone: glibc's posix_spawn leaves its two
  // internal real-time signals ignored in every child.
  return std::stoull(status.substr(at + key.size() + 3, 16), nullptr, 16) & 0x7fffffffu;
}

std::uint64_t bitsOf(std::initializer_list<int> sigs) {
  std::uint64_t bits = 0;
  for (int sig : sigs) bits |= std::uint64_t{1} << (sig - 1);
  return bits;
}

// A child starts with exactly the signal mask and the ignored signals the
// program started with: not the stop signals blocked and caught since,
// nor a signal blocked or ignored after the start; ignored SIGPIPE and
// SIGHUP stay ignored. It reads its own /proc/self/status (Linux).
TEST_F(SpawnTest, TheChildGetsTheSignalsTheProgramStartedWith) {
  if (!fsys::exists("/proc/self/status")) GTEST_SKIP() << "no /proc/self/status here";
  const std::string out = at("status");
  const auto statement = [&]{
        // Whatever the test itself was started with ignored, besides.
        const StartingSignals before = SignalsAtStart();
        std::uint64_t ignored = bitsOf({SIGHUP, SIGPIPE});
        for (int sig = 1; sig <= 64 && sig < NSIG; ++sig) {
          if (sigismember(&before.ignored, sig) == 1) ignored |= bitsOf({sig});
        }
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGWINCH);
        ::pthread_sigmask(SIG_SETMASK, &block, nullptr);
        if (CatchStopSignals()) std::_Exit(2);
        // After the start: neither is passed on.
        ::signal(SIGURG, SIG_IGN);
        sigemptyset(&block);
        sigaddset(&block, SIGTTIN);
        ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
        ChildOptions options;
        options.Stdout = out;
        base::Status err = RunChild("/bin/cat", std::vector<std::string>{"cat", "/proc/self/status"},
                                    options);
        const std::string status = "\n" + testutil::slurp(out);
        std::fprintf(stderr, "%s ign %d blk %d\n", err ? err->Text().c_str() : "ok",
                     statusBits(status, "SigIgn") == (ignored & 0x7fffffffu),
                     statusBits(status, "SigBlk") == bitsOf({SIGUSR1, SIGWINCH}));
        std::_Exit(0);
      };
  EXPECT_EXIT(statement(),
      ::testing::ExitedWithCode(0), "ok ign 1 blk 1");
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
}  // namespace sys
