#include "system/safe_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/disk_util.h"

namespace sys {
namespace {

constexpr uid_t kUser = 1000;

// The rule on (mode, owner, group): only root and the user may own a
// directory on the way, and one that others or its group may write to
// must be sticky.
TEST(WhySharedTest, Table) {
  struct Case {
    sys::ModeBits perm;
    uid_t uid;
    gid_t gid;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // /tmp and /var/tmp, and the user's own directories.
      {01777, 0, 0, std::nullopt},
      {0755, 0, 0, std::nullopt},
      {0700, kUser, 1000, std::nullopt},
      {01777, kUser, 1000, std::nullopt},
      // Sticky and writable by the group only: entries stay their owners'.
      {01770, 0, 50, std::nullopt},
      // Setuid and setgid bits do not stand in for the sticky bit.
      {02777, 0, 0, "writable by others without the sticky bit (mode 2777)"},
      {0777, 0, 0, "writable by others without the sticky bit (mode 0777)"},
      {0703, kUser, 1000, "writable by others without the sticky bit (mode 0703)"},
      {0775, 0, 20, "writable by its group (gid 20) without the sticky bit (mode 0775)"},
      {0770, kUser, 1000,
       "writable by its group (gid 1000) without the sticky bit (mode 0770)"},
      // Its owner may rename anything in it, sticky or not, writable or
      // not (they may chmod it).
      {0755, 12345, 0, "owned by uid 12345, neither root nor uid 1000"},
      {01777, 12345, 0, "owned by uid 12345, neither root nor uid 1000"},
      {0777, 12345, 0, "owned by uid 12345, neither root nor uid 1000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhyShared({c.perm, c.uid, c.gid}, kUser), c.want)
        << std::oct << c.perm << std::dec << " " << c.uid << ":" << c.gid;
  }
  // Run as root, only root's directories pass.
  EXPECT_EQ(WhyShared({0700, kUser, 0}, 0), "owned by uid 1000, neither root nor uid 0");
  EXPECT_EQ(WhyShared({0700, 0, 0}, 0), std::nullopt);
}

class WhyNotForAppsTest : public testutil::ScratchDirTest {
 protected:
  std::string Real(const std::string& path) {
    base::Result<std::string> real = RealPath(path);
    EXPECT_TRUE(real.ok()) << real.err->Text();
    return real.value;
  }
  const uid_t user_ = ::geteuid();
};

// Every directory from the path up is looked at, the deepest first; a
// link on the way is resolved before, and the line names the real
// directory.
TEST_F(WhyNotForAppsTest, NamesTheFirstSharedDirectoryFromTheBottom) {
  const std::string scratch = Real(dist_);
  testutil::makeDir(at("shared"), 0777);
  testutil::makeDir(at("shared/mine"), 0700);
  testutil::makeDir(at("shared/mine/deeper"), 0700);
  testutil::makeDir(at("sticky"), 01777);
  testutil::makeDir(at("sticky/mine"), 0700);
  ASSERT_EQ(::symlink("shared/mine", at("link").c_str()), 0);
  const std::string why = scratch + "/shared: writable by others without the sticky bit (mode 0777)";
  EXPECT_EQ(WhyNotForApps(Real(at("shared")), user_), why);
  EXPECT_EQ(WhyNotForApps(Real(at("shared/mine/deeper")), user_), why);
  EXPECT_EQ(Real(at("link")), scratch + "/shared/mine");
  EXPECT_EQ(WhyNotForApps(Real(at("link")), user_), why);
  // Above it only: the directory itself is its caller's to judge.
  EXPECT_EQ(WhyNotForAppsAbove(Real(at("shared/mine")), user_), why);
  EXPECT_NE(WhyNotForAppsAbove(Real(at("shared")), user_), why);
  // Looked at from the bottom: a shared directory below one that passes
  // is found whatever is above.
  testutil::makeDir(at("sticky/open"), 0777);
  EXPECT_EQ(WhyNotForApps(Real(at("sticky/open")), user_),
            scratch + "/sticky/open: writable by others without the sticky bit (mode 0777)");
  if (std::optional<std::string> above = WhyNotForApps(scratch, user_)) {
    GTEST_SKIP() << "the scratch directory is refused itself: " << *above;
  }
  EXPECT_EQ(WhyNotForApps(Real(at("sticky/mine")), user_), std::nullopt);
  EXPECT_EQ(WhyNotForApps(scratch, user_), std::nullopt);
}

// Another user's directory on the way (made by root, whose scratch
// directory it is).
TEST_F(WhyNotForAppsTest, AnotherUsersDirectory) {
  if (user_ != 0) GTEST_SKIP() << "only root can give a directory to another user";
  const std::string scratch = Real(dist_);
  dirFor("theirs", {12345, 0}, 0755);
  testutil::makeDir(at("theirs/mine"), 0700);
  EXPECT_EQ(WhyNotForApps(Real(at("theirs/mine")), user_),
            scratch + "/theirs: owned by uid 12345, neither root nor uid 0");
}

TEST_F(WhyNotForAppsTest, RealPathErrors) {
  base::Result<std::string> missing = RealPath(at("missing/x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err->IsNotExist());
  EXPECT_EQ(missing.err->Text(),
            "realpath " + at("missing/x") + ": No such file or directory");
}

}  // namespace
}  // namespace sys
