#include "tools/embed/tree.h"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tools/embed/test_util.h"

namespace embed {
namespace {

using testing::MakeDir;
using testing::TempDir;
using testing::WriteFile;

std::string Text(const Node& n) { return {n.Content.begin(), n.Content.end()}; }

TEST(WalkTest, ReadsTreeInByteOrderWithModesSizesAndTimes) {
  TempDir t;
  MakeDir(t / "src", 0750);
  WriteFile(t / "src/b file", "blank in name", 0755);
  WriteFile(t / "src/_under", "u", 0600);
  WriteFile(t / "src/B", "", 0644);  // empty file
  MakeDir(t / "src/a/empty", 0700);   // empty directory, nested
  WriteFile(t / "src/a/x", std::string(100000, 'x'), 0640);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "src/_under").c_str(), times, 0), 0);

  auto r = Walk(t / "src", "res", std::nullopt);
  ASSERT_FALSE(r.err) << r.err->Text();
  const Node& root = r.value;
  EXPECT_EQ(root.Name, "res");
  EXPECT_EQ(root.Rel, ".");
  EXPECT_TRUE(root.IsDir);
  EXPECT_EQ(root.Mode, ModeDir | 0750);
  EXPECT_EQ(root.Size, 64 + 32 * 4);
  ASSERT_EQ(root.Children.size(), 4u);
  // Byte order: upper case, underscore, lower case.
  EXPECT_EQ(root.Children[0].Name, "B");
  EXPECT_EQ(root.Children[1].Name, "_under");
  EXPECT_EQ(root.Children[2].Name, "a");
  EXPECT_EQ(root.Children[3].Name, "b file");

  const Node& b = root.Children[0];
  EXPECT_FALSE(b.IsDir);
  EXPECT_EQ(b.Size, 0);
  EXPECT_TRUE(b.Content.empty());
  EXPECT_EQ(root.Children[1].ModTime, 1234567890);
  EXPECT_EQ(root.Children[1].Mode, 0600u);
  EXPECT_EQ(Text(root.Children[3]), "blank in name");
  EXPECT_EQ(root.Children[3].Mode, 0755u);

  const Node& a = root.Children[2];
  ASSERT_EQ(a.Children.size(), 2u);
  EXPECT_EQ(a.Children[0].Rel, "a/empty");
  EXPECT_TRUE(a.Children[0].IsDir);
  EXPECT_TRUE(a.Children[0].Children.empty());
  EXPECT_EQ(a.Children[0].Size, 64);
  EXPECT_EQ(a.Children[0].Mode, ModeDir | 0700);
  EXPECT_EQ(a.Children[1].Rel, "a/x");
  EXPECT_EQ(a.Children[1].Size, 100000);
  EXPECT_EQ(Text(a.Children[1]), std::string(100000, 'x'));
}

TEST(WalkTest, EpochReplacesEveryTime) {
  TempDir t;
  WriteFile(t / "src/d/f", "f");
  auto r = Walk(t / "src", "src", 42);
  ASSERT_FALSE(r.err);
  std::function<void(const Node&)> check = [&](const Node& n) {
    EXPECT_EQ(n.ModTime, 42) << n.Rel;
    for (const Node& c : n.Children) check(c);
  };
  check(r.value);
}

// Every kind of entry that cannot be embedded, and a source that is not a
// directory: the error names the offending path and says what is wrong.
TEST(WalkTest, RefusesWhatCannotBeEmbedded) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string source;  // relative to the temp dir
    std::string path;    // the path the error must name
    std::string reason;
  } cases[] = {
      {"source is a file", [](const TempDir& t) { WriteFile(t / "file", "x"); },
       "file", "file", "not a directory"},
      {"source missing", [](const TempDir&) {}, "missing", "missing",
       "No such file or directory"},
      {"symbolic link",
       [](const TempDir& t) {
         WriteFile(t / "src/target", "x");
         MakeDir(t / "src/sub");
         ASSERT_EQ(symlink("../target", (t / "src/sub/link").c_str()), 0);
       },
       "src", "src/sub/link", "symbolic link"},
      {"FIFO",
       [](const TempDir& t) {
         MakeDir(t / "src");
         ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0644), 0);
       },
       "src", "src/fifo", "FIFO"},
      {"socket",
       [](const TempDir& t) {
         MakeDir(t / "src");
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = t / "src/sock";
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       "src", "src/sock", "socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    auto r = Walk(t / c.source, "res", std::nullopt);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->Text().find(t / c.path + ": "), std::string::npos) << r.err->Text();
    EXPECT_NE(r.err->Text().find(c.reason), std::string::npos) << r.err->Text();
  }
}

TEST(WalkTest, RefusesUnreadableFileAndDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  for (bool dir : {false, true}) {
    TempDir t;
    std::string p = t / (dir ? "src/d" : "src/f");
    if (dir) {
      MakeDir(p, 0);
    } else {
      WriteFile(p, "secret", 0);
    }
    auto r = Walk(t / "src", "res", std::nullopt);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->Text().find(p + ": Permission denied"), std::string::npos) << r.err->Text();
  }
}

TEST(ParseEpochTest, AcceptsDecimalIntegersOnly) {
  EXPECT_EQ(ParseEpoch("0").value, 0);
  EXPECT_EQ(ParseEpoch("1542269427").value, 1542269427);
  for (const char* bad : {"", "-1", "+5", "12a", " 12", "1.5", "0x10", "99999999999999999999"}) {
    auto r = ParseEpoch(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err->Text(), "SOURCE_DATE_EPOCH: " + std::string(bad) + ": not a decimal integer");
  }
}

}  // namespace
}  // namespace embed
