#include "tools/embed/output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/embed/test_util.h"

namespace embed {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

TEST(WriteIfChangedTest, FailureNamesThePathAndLeavesNothing) {
  TempDir t;
  auto s = WriteIfChanged(t / "missing/gen.cc", "x");
  ASSERT_TRUE(s);
  EXPECT_NE(s->Text().find(t / "missing/gen.cc"), std::string::npos) << s->Text();
  EXPECT_EQ(Entries(t.path()), 0);

  // The output's place is taken by a directory: the rename fails.
  std::filesystem::create_directory(t / "gen.cc");
  WriteFile(t / "gen.cc/inside", "keep");
  s = WriteIfChanged(t / "gen.cc", "x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text().rfind("rename: " + t / "gen.cc: ", 0), 0u) << s->Text();
  EXPECT_EQ(Entries(t.path()), 1);
  EXPECT_EQ(Read(t / "gen.cc/inside"), "keep");
}

}  // namespace
}  // namespace embed
