#include "tools/embed/output.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace embed {
namespace {

using testutil::limitFileSize;
using testutil::runAs;
using testutil::slurp;
using testutil::TempDir;
using testutil::testUser;
using testutil::writeFile;

int Entries(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

TEST(WriteIfChangedTest, CreatesReplacesAndLeavesIdenticalContentAlone) {
  TempDir t;
  std::string out = t / "gen.cc";
  ASSERT_FALSE(WriteIfChanged(out, "one"));
  EXPECT_EQ(slurp(out), "one");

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
    EXPECT_EQ(slurp(out), text);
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
  writeFile(t / "gen.cc/inside", "keep");
  s = WriteIfChanged(t / "gen.cc", "x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text().rfind("rename " + t / "gen.cc: ", 0), 0u) << s->Text();
  EXPECT_EQ(Entries(t.path()), 1);
  EXPECT_EQ(slurp(t / "gen.cc/inside"), "keep");
}

// A write that fails part-way (here at the file-size limit, after a short
// write) is reported under the temporary file's name; the old output stays
// as it was and the temporary file is removed.
TEST(WriteIfChangedTest, FailedWriteLeavesTheOldOutput) {
  TempDir t;
  const std::string out = t / "gen.cc";
  writeFile(out, "previous");
  // The limit is per process: set it in a child only.
  const std::string text = runAs({::geteuid(), ::getegid()}, 022, [&]() -> std::string {
    if (!limitFileSize(100)) return "setrlimit";
    base::Status s = WriteIfChanged(out, std::string(1000, 'x'));
    return s ? s->Text() : "no error";
  });
  EXPECT_EQ(text.rfind("write " + out + ".tmp", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": File too large")) << text;
  EXPECT_EQ(slurp(out), "previous");
  EXPECT_EQ(Entries(t.path()), 1) << "a temporary file was left behind";
}


// A text of `n` bytes that differs from a run of one byte everywhere.
std::string Text(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return s;
}

// Writes `text` to the file at `path` through OutputFile, `piece` bytes at
// a time.
base::Status Stream(const std::string& path, std::string_view text, std::size_t piece) {
  base::Result<OutputFile> f = OutputFile::Create(path);
  if (!f.ok()) return f.err;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto s = f.value.Write(text.substr(at, piece))) return s;
  }
  return f.value.Finish();
}

// The streamed file is the text written, whatever the pieces (many small
// ones, some larger than the buffer) and whatever stood there before; an
// output that already holds it is left alone (same file, same time), one
// that differs anywhere, even past the first buffer, is replaced.
TEST(OutputFileTest, WritesTheTextAndLeavesAnEqualFileAlone) {
  const std::string big = Text((std::size_t{5} << 20) / 2 + 3, 0);
  std::string lateDiff = big;
  lateDiff[lateDiff.size() - 2] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the output's content beforehand
    std::string text;
    std::size_t piece;
  } cases[] = {
      {"new, empty", std::nullopt, "", 1},
      {"new, small pieces", std::nullopt, big, 1000},
      {"new, pieces larger than the buffer", std::nullopt, big, std::size_t{3} << 20},
      {"equal", big, big, 4096},
      {"equal, empty", "", "", 1},
      {"differs near the end", lateDiff, big, 65536},
      {"longer before", big + "x", big, 65536},
      {"shorter before", big.substr(0, big.size() - 1), big, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string out = t / "gen.cc";
    struct stat before {};
    if (c.before) {
      writeFile(out, *c.before);
      struct timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), old, 0), 0);
      ASSERT_EQ(stat(out.c_str(), &before), 0);
    }
    auto s = Stream(out, c.text, c.piece);
    ASSERT_FALSE(s) << s->Text();
    EXPECT_TRUE(slurp(out) == c.text);
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    const bool kept = c.before == c.text;
    EXPECT_EQ(after.st_ino == before.st_ino && after.st_mtime == 1000, kept);
    if (!kept) {
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(after.st_mode & 07777, 0666 & ~mask);
    }
    EXPECT_EQ(Entries(t.path()), 1) << "a temporary file was left behind";
  }
}

// Whatever stops a streamed file, as an unprivileged user, is reported as
// "<op> <file>: <reason>", and leaves the old output as it was and no
// temporary file behind.
TEST(OutputFileTest, FailureLeavesTheOldOutputAndNoTemporaryFile) {
  const std::string text = Text(std::size_t{3} << 20, 1);
  struct Case {
    const char* name;
    bool writable;            // whether the test user may write in the directory
    std::optional<rlim_t> fsize;
    bool outputIsDir;         // the output's place is taken by a directory
    bool finish;              // false: the file is given up before Finish
    std::string op;           // the error's start ("": no error), "%o" for
                              // the output's path
    std::string reason;
  } cases[] = {
      {"read-only directory", false, std::nullopt, false, true,
       "create temporary file %o: ", "Permission denied"},
      {"file-size limit part-way", true, rlim_t{1} << 20, false, true, "write %o.tmp", ": File too large"},
      {"directory in the output's place", true, std::nullopt, true, true, "rename %o: ", ""},
      {"given up before Finish", true, std::nullopt, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string out = d / "gen.cc";
    const std::string keep = c.outputIsDir ? out + "/inside" : out;
    writeFile(keep, "previous");
    // Open to the test user for writing, or only for reading.
    ASSERT_EQ(chmod(d.path().c_str(), c.writable ? 0777 : 0555), 0);
    const std::string got = runAs(testUser(), 022, [&]() -> std::string {
      if (c.fsize && !limitFileSize(*c.fsize)) return "setrlimit";
      base::Result<OutputFile> f = OutputFile::Create(out);
      if (!f.ok()) return f.err->Text();
      for (std::size_t at = 0; at < text.size(); at += 100000) {
        if (auto s = f.value.Write(std::string_view(text).substr(at, 100000))) {
          return s->Text();
        }
      }
      if (!c.finish) return "";
      auto s = f.value.Finish();
      return s ? s->Text() : "";
    });
    if (c.op.empty()) {
      EXPECT_EQ(got, "");
    } else {
      std::string op = c.op;
      op.replace(op.find("%o"), 2, out);
      EXPECT_EQ(got.rfind(op, 0), 0u) << got;
    }
    EXPECT_TRUE(got.ends_with(c.reason)) << got;
    EXPECT_EQ(slurp(keep), "previous");
    EXPECT_EQ(Entries(d.path()), 1) << "a temporary file was left behind";
  }
}

}  // namespace
}  // namespace embed
