#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace base {
namespace {

using testutil::TempDir;
using testutil::writeFile;

// Bytes that a misplaced or repeated chunk would not reproduce.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(ReadWholeFileTest, ReadsFilesAndNamesThePathInErrors) {
  TempDir t;
  const std::string big = Pattern((1 << 20) + 17);  // many times the first buffer
  writeFile(t / "empty", "");
  writeFile(t / "big", big);
  writeFile(t / "nul", std::string("a\0b\0", 4));
  std::filesystem::create_directory(t / "dir");

  struct Case {
    std::string name;
    std::optional<std::string> want;  // the content, or nothing for an error
    std::string err;
  } cases[] = {
      {"empty", "", ""},
      {"big", big, ""},
      {"nul", std::string("a\0b\0", 4), ""},
      {"missing", std::nullopt, "open " + t / "missing" + ": No such file or directory"},
      {"dir", std::nullopt, "read " + t / "dir" + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadWholeFile(t / c.name);
    if (c.want) {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_TRUE(r.value == *c.want) << "read " << r.value.size() << " bytes, want "
                                      << c.want->size();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Text(), c.err);
      EXPECT_TRUE(r.value.empty());
    }
  }
}

TEST(ReadWholeFileTest, LimitAllowsExactlyThatManyBytes) {
  TempDir t;
  writeFile(t / "f", Pattern(1000));
  struct Case {
    std::size_t limit;
    bool ok;
  } cases[] = {{1000, true}, {999, false}, {0, false}, {5000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = ReadWholeFile(t / "f", c.limit);
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_EQ(r.value.size(), 1000u);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Text(), "read " + t / "f" + ": File too large");
    }
  }
  writeFile(t / "empty", "");
  EXPECT_FALSE(ReadWholeFile(t / "empty", 0).err);
}

// A pipe reports no size: the buffer must grow, and the limit must still
// hold once it has.
TEST(ReadWholeFdTest, ReadsAPipeOfUnknownLength) {
  const std::string data = Pattern(300000);
  // The writer sees EPIPE, not a fatal signal, once the reader gives up.
  std::signal(SIGPIPE, SIG_IGN);
  for (std::size_t limit : {kNoLimit, data.size(), std::size_t{100000}}) {
    SCOPED_TRACE(limit);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(p[1], data.data() + off, data.size() - off);
        if (n <= 0) break;  // the reader gave up: EPIPE
        off += static_cast<std::size_t>(n);
      }
      close(p[1]);
    });
    auto r = ReadWholeFd(p[0], "the pipe", limit);
    close(p[0]);
    writer.join();
    if (limit >= data.size()) {
      ASSERT_FALSE(r.err) << r.err->Text();
      EXPECT_TRUE(r.value == data) << "read " << r.value.size() << " bytes";
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Text(), "read the pipe: File too large");
    }
  }
}

// The descriptor is read from where it stands and left open.
TEST(ReadWholeFdTest, ReadsFromTheCurrentOffset) {
  TempDir t;
  writeFile(t / "f", "headbody");
  int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  auto r = ReadWholeFd(fd, t / "f");
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.value, "body");
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0) << "the descriptor was closed";
  close(fd);
}

}  // namespace
}  // namespace base
