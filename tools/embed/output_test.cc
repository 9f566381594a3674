#include "tools/embed/output.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tools/embed/test_util.h"

namespace embed {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  EXPECT_FALSE(r.err) << r.err->Text();
  return r.value;
}

int Entries(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(WriteIfChangedTest, CreatesReplacesAndLeavesIdenticalContentAlone) {
  TempDir t;
  std::string out = t / "gen.cc";
  ASSERT_FALSE(WriteIfChanged(out, "one"));
  EXPECT_EQ(Read(out), "one");

  // Mark the file with an old time: an identical write must keep it.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), old, 0), 0);
  struct stat before, after;
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  ASSERT_FALSE(WriteIfChanged(out, "one"));
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1000);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A longer, a shorter and a same-length different content all replace it.
  for (const char* text : {"one two", "1", "2"}) {
    ASSERT_FALSE(WriteIfChanged(out, text));
    EXPECT_EQ(Read(out), text);
  }
  EXPECT_EQ(Entries(t.path()), 1) << "a temporary file was left behind";
}

// Not mkstemp's 0600: 0666 less the file-creation mask, as any other file
// the build writes.
TEST(WriteIfChangedTest, ModeIsTheUsualLessTheMask) {
  TempDir t;
  const mode_t saved = umask(0);
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    std::string out = t / ("gen" + std::to_string(mask) + ".cc");
    auto s = WriteIfChanged(out, "x");
    ASSERT_FALSE(s) << s->Text();
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
  umask(saved);
}

TEST(WriteIfChangedTest, FailureNamesThePathAndLeavesNothing) {
  TempDir t;
  auto s = WriteIfChanged(t / "missing/gen.cc", "x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(),
            "create temporary file " + t / "missing/gen.cc" + ": No such file or directory");
  EXPECT_EQ(Entries(t.path()), 0);

  // The output's place is taken by a directory: the rename fails.
  std::filesystem::create_directory(t / "gen.cc");
  WriteFile(t / "gen.cc/inside", "keep");
  s = WriteIfChanged(t / "gen.cc", "x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text().rfind("rename " + t / "gen.cc: ", 0), 0u) << s->Text();
  EXPECT_EQ(Entries(t.path()), 1);
  EXPECT_EQ(Read(t / "gen.cc/inside"), "keep");
}

// A write that fails part-way (here at the file-size limit, after a short
// write) is reported under the temporary file's name; the old output stays
// as it was and the temporary file is removed.
TEST(WriteIfChangedTest, FailedWriteLeavesTheOldOutput) {
  TempDir t;
  const std::string out = t / "gen.cc";
  WriteFile(out, "previous");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is per process: set it in a child only.
    close(p[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    auto s = WriteIfChanged(out, std::string(1000, 'x'));
    std::string text = s ? s->Text() : "no error";
    if (write(p[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(p[1]);
  auto got = base::ReadWholeFd(p[0], "the child's report");
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(got.err);
  const std::string& text = got.value;
  EXPECT_EQ(text.rfind("write " + out + ".tmp", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": File too large")) << text;
  EXPECT_EQ(Read(out), "previous");
  EXPECT_EQ(Entries(t.path()), 1) << "a temporary file was left behind";
}

}  // namespace
}  // namespace embed
