#include "system/platform.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/disk_util.h"

namespace sys {
namespace {

namespace fsys = std::filesystem;
using testutil::modeOf;
using testutil::slurp;

// A scratch directory to make directories in.
class TempDirTest : public testutil::ScratchDirTest {};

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

// A random source that hands out the values in `draws` as eight big-endian
// bytes, repeating the last one, and counts its calls.
struct ScriptedRandom {
  std::vector<std::uint64_t> draws;
  int calls = 0;

  RandomSource source() {
    return [this](std::span<std::uint8_t> out) -> base::Status {
      std::uint64_t v = draws[std::min<std::size_t>(calls, draws.size() - 1)];
      ++calls;
      for (std::size_t i = out.size(); i-- > 0; v >>= 8) out[i] = v & 0xff;
      return std::nullopt;
    };
  }
};


TEST_F(TempDirTest, NamesNineDigitsAndSkipsTakenNames) {
  // A taken name, holding something that must stay untouched.
  ASSERT_EQ(::mkdir(at("kestrelbox000000042").c_str(), 0755), 0);
  std::ofstream(at("kestrelbox000000042/mark")) << "mine";

  // 1000000042 wraps around to the taken name; 7 gives a fresh one.
  ScriptedRandom r{{42, 1000000042, 7}};
  base::Result<HeldDir> got = MakeTempDir(dist_ + "//", "kestrelbox", r.source());
  ASSERT_TRUE(got.ok()) << got.err->Text();
  EXPECT_EQ(got.value.path(), dist_ + "/kestrelbox000000007");
  EXPECT_EQ(r.calls, 3);
  EXPECT_TRUE(fsys::is_empty(got.value.path()));
  EXPECT_EQ(testutil::modeOf(at("kestrelbox000000042")), 0755u);
  EXPECT_EQ(testutil::slurp(at("kestrelbox000000042/mark")), "mine");
}

// The directory is exactly 0700, not given the umask's default: under
// umask 0 a directory made with 0777 would be open to everyone, and under
// 0222 or 0277 one made with 0700 would be closed to its owner's writing.
TEST_F(TempDirTest, IsExactly0700UnderEveryUmask) {
  for (mode_t mask : {0, 022, 077, 0222, 0277, 0777}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    ::umask(mask);
    base::Result<HeldDir> got = MakeTempDir(dist_, "kestrelbox");
    ASSERT_TRUE(got.ok()) << got.err->Text();
    EXPECT_EQ(testutil::modeOf(got.value.path()), 0700u);
  }
}

// A relative parent is taken from the working directory: the path handed
// on is absolute, and never reads as an option.
TEST_F(TempDirTest, MakesARelativeParentAbsolute) {
  ASSERT_EQ(::mkdir(at("-n").c_str(), 0755), 0);
  fsys::path oldCwd = fsys::current_path();
  fsys::current_path(dist_);
  ScriptedRandom r{{7}};
  base::Result<HeldDir> got = MakeTempDir("-n/.", "kestrelbox", r.source());
  fsys::current_path(oldCwd);
  ASSERT_TRUE(got.ok()) << got.err->Text();
  EXPECT_EQ(got.value.path(), fsys::canonical(dist_).string() + "/-n/kestrelbox000000007");
  EXPECT_TRUE(fsys::is_directory(at("-n/kestrelbox000000007")));
}

TEST_F(TempDirTest, GivesUpAfterEveryNameIsTaken) {
  ASSERT_EQ(::mkdir(at("kestrelbox999999999").c_str(), 0755), 0);
  ScriptedRandom r{{999999999}};
  base::Result<HeldDir> got = MakeTempDir(dist_, "kestrelbox", r.source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "mkdir " + at("kestrelbox999999999") + ": " +
                                 std::strerror(EEXIST));
  EXPECT_EQ(r.calls, kTempDirAttempts);
  // Nothing was made or reused.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dist_), {}), 1);
  EXPECT_TRUE(fsys::is_empty(at("kestrelbox999999999")));
  EXPECT_EQ(testutil::modeOf(at("kestrelbox999999999")), 0755u);
}

TEST_F(TempDirTest, StopsAtOtherErrors) {
  ScriptedRandom r{{5}};
  base::Result<HeldDir> got =
      MakeTempDir(at("missing"), "kestrelbox", r.source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "mkdir " + at("missing/kestrelbox000000005") +
                                 ": " + std::strerror(ENOENT));
  EXPECT_EQ(r.calls, 1);

  RandomSource broken = [](std::span<std::uint8_t>) -> base::Status {
    return base::Error("getentropy: Function not implemented");
  };
  got = MakeTempDir(dist_, "kestrelbox", broken);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Text(), "getentropy: Function not implemented");
  EXPECT_TRUE(fsys::is_empty(dist_));
}

TEST_F(TempDirTest, SecureRandomGivesFreshNames) {
  base::Result<HeldDir> a = MakeTempDir(dist_, "kestrelbox");
  base::Result<HeldDir> b = MakeTempDir(dist_, "kestrelbox");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex name(std::regex_replace(dist_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/kestrelbox[0-9]{9}");
  EXPECT_TRUE(std::regex_match(a.value.path(), name)) << a.value.path();
  EXPECT_TRUE(std::regex_match(b.value.path(), name)) << b.value.path();
  EXPECT_NE(a.value.path(), b.value.path());
}

// Another name of a file below a held directory: the file itself, a link
// as itself (never its target); a name already there, or a path that is
// not single elements, refused before anything is made.
TEST_F(TempDirTest, HardLinksNameTheFileBelowTheTop) {
  base::Result<HeldDir> top = MakeTempDir(dist_, "top");
  ASSERT_TRUE(top.ok());
  const std::string t = top.value.path();
  ASSERT_EQ(::mkdir((t + "/d").c_str(), 0755), 0);
  std::ofstream(t + "/d/f") << "bytes";
  fsys::create_symlink("f", t + "/d/l");
  std::ofstream(t + "/taken") << "taken";
  const std::string eexist = std::strerror(EEXIST), einval = std::strerror(EINVAL);
  const struct {
    const char* from;
    const char* name;
    std::string want;  // "" for made; "%s" stands for the new name's path
  } cases[] = {
      {"d/f", "g", ""},
      {"d/l", "m", ""},
      {"d/f", "taken", "link %s: " + eexist},
      {"d/../d/f", "n", "link %s: " + einval},
      {"/d/f", "n", "link %s: " + einval},
      {"d//f", "n", "link %s: " + einval},
      {"d/f", "a/b", "link %s: " + einval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " as " + c.name);
    const std::string path = t + "/" + c.name;
    const base::Status s = MakeHardLinkAt(top.value, c.from, top.value, c.name, path);
    EXPECT_EQ(s ? s->Text() : "", std::regex_replace(c.want, std::regex("%s"), path));
    if (!c.want.empty()) continue;
    struct stat from, made;
    ASSERT_EQ(::lstat((t + "/" + c.from).c_str(), &from), 0);
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(from.st_ino == made.st_ino && from.st_dev == made.st_dev);
  }
  EXPECT_EQ(slurp(t + "/taken"), "taken");
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(t + "/n")));
  EXPECT_TRUE(fsys::is_symlink(t + "/m"));
}

}  // namespace
}  // namespace sys
