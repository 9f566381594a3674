/*
 * Checks the held-directory functions against real files, directories and links in a scratch
 * directory. Each test lays these out with plain system calls or Write, opens them through Held,
 * and compares what the functions report or change with what is on disk. A Status converts to true
 * when it carries an error, so EXPECT_FALSE around a rename, touch or sync means that it
 * succeeded.
 */
#include "system/dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace sys {
namespace {

namespace fsys = std::filesystem;
using testutil::modeOf;
using testutil::slurp;

class DirsTest : public testutil::ScratchDirTest {
 protected:
  // Opens the directory anew on each call, so two results never share a descriptor; the lock test
  // depends on this. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  HeldDir Held(std::string_view rel = "") {
    base::Result<HeldDir> d = HeldDir::Open(rel.empty() ? dist_ : at(rel));
    EXPECT_TRUE(d.ok()) << d.err->Text();
    return std::move(d.value);
  }
  // Creates missing parent directories first. The mode is set by a chmod afterwards, since the
  // umask applies to what the stream creates.
  void Write(std::string_view rel, std::string_view bytes, mode_t mode = 0644) {
    const std::string p = at(rel);
    fsys::create_directories(fsys::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  // Sorted, because ListDir returns names in whatever order the system lists them.
  std::vector<std::string> Names(std::string_view rel = "") {
    base::Result<std::vector<std::string>> names = ListDir(Held(rel));
    EXPECT_TRUE(names.ok());
    std::sort(names.value.begin(), names.value.end());
    return names.value;
  }
};

TEST_F(DirsTest, StatsEntriesThemselvesAndListsAndReadsLinks) {
  Write("f", "12345", 0640);
  ASSERT_EQ(::mkdir(at("d").c_str(), 0750), 0);
  // mkdir's mode is cut by the umask (0750 under 077 gives 0700), so the exact bits are set again.
  ASSERT_EQ(::chmod(at("d").c_str(), 0750), 0);
  // Longer than ReadLinkAt's first buffer of 256, so the buffer has to double four times, to 4096,
  // before the target fits.
  const std::string longTarget(3000, 'x');
  ASSERT_EQ(::symlink("d", at("to-d").c_str()), 0);
  ASSERT_EQ(::symlink(longTarget.c_str(), at("long").c_str()), 0);
  HeldDir top = Held();

  struct Case {
    const char* name;
    EntryInfo::Type type;
    sys::ModeBits perm;
  } cases[] = {
      {"f", EntryInfo::Type::kFile, 0640},
      {"d", EntryInfo::Type::kDir, 0750},
      {"to-d", EntryInfo::Type::kLink, 0},  // its own, never its target's
  };
  for (const Case& c : cases) {
    base::Result<EntryInfo> info = StatAt(top, c.name);
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(info.value.type, c.type) << c.name;
    // A link's own permission bits differ between systems, so the 0 in its row is not compared.
    if (c.type != EntryInfo::Type::kLink) {
      EXPECT_EQ(info.value.perm, c.perm) << c.name;
    }
    EXPECT_EQ(info.value.uid, ::geteuid());
  }
  EXPECT_EQ(StatAt(top, "f").value.size, 5u);
  base::Result<EntryInfo> missing = StatAt(top, "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err->IsNotExist());
  EXPECT_EQ(missing.err->Text(), "lstat " + at("missing") + ": " + std::strerror(ENOENT));
  // "." and ".." do exist in the directory, so these fail only because the name is checked before
  // fstatat is called.
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(StatAt(top, bad).ok()) << bad;
  }

  EXPECT_EQ(Names(), (std::vector<std::string>{"d", "f", "long", "to-d"}));
  EXPECT_EQ(ReadLinkAt(top, "to-d").value, "d");
  EXPECT_EQ(ReadLinkAt(top, "long").value, longTarget);
  EXPECT_FALSE(ReadLinkAt(top, "f").ok());

  // A link is never opened as a directory.
  EXPECT_FALSE(OpenDirAt(top, "to-d").ok());
  base::Result<HeldDir> d = OpenDirAt(top, "d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.path(), at("d"));
  // Compares device and inode, which shows that the descriptor and the name lead to the same
  // directory.
  EXPECT_TRUE(StatHeld(d.value).value.SameFile(StatAt(top, "d").value));
}

TEST_F(DirsTest, RenamesWithoutReplacingOrByExchanging) {
  for (const char* d : {"a", "b", "empty"}) ASSERT_EQ(::mkdir(at(d).c_str(), 0700), 0);
  Write("a/in-a", "a");
  Write("b/in-b", "b");
  Write("file", "f");
  HeldDir top = Held();

  // Whatever stands at the new name stays, an empty directory included.
  for (const char* taken : {"b", "empty", "file"}) {
    base::Status err = RenameNoReplace(top, "a", taken);
    ASSERT_TRUE(err) << taken;
    // The file is still found under its old path, so the refused rename did not move `a`.
    EXPECT_EQ(testutil::slurp(at("a/in-a")), "a");
  }
  EXPECT_FALSE(RenameNoReplace(top, "a", "c"));
  EXPECT_EQ(testutil::slurp(at("c/in-a")), "a");
  EXPECT_FALSE(fsys::exists(at("a")));

  // Before this `c` holds in-a and `b` holds in-b; afterwards each name leads to the other's
  // directory.
  EXPECT_FALSE(RenameExchange(top, "c", "b"));
  EXPECT_EQ(testutil::slurp(at("b/in-a")), "a");
  EXPECT_EQ(testutil::slurp(at("c/in-b")), "b");
  // An exchange needs both names. The check below shows that `c` stayed as it was.
  EXPECT_TRUE(RenameExchange(top, "c", "missing"));
  EXPECT_EQ(testutil::slurp(at("c/in-b")), "b");
}

TEST_F(DirsTest, LocksAreSharedOrExclusive) {
  ASSERT_EQ(::mkdir(at("k").c_str(), 0700), 0);
  // Each HeldDir is an open file description of its own, as another
  // process's would be.
  HeldDir first = Held("k"), second = Held("k");
  EXPECT_TRUE(LockDir(first, LockKind::kShared, false).value);
  EXPECT_TRUE(LockDir(second, LockKind::kShared, false).value);
  // The shared lock of `first` stands in the way. A refused conversion may cost `second` the
  // shared lock it had, and nothing below relies on its keeping it.
  EXPECT_FALSE(LockDir(second, LockKind::kExclusive, false).value);
  {
    HeldDir closing = std::move(first);  // closed at the end of the scope
  }
  // Nothing unlocked `first` explicitly: its lock went with its descriptor.
  EXPECT_TRUE(LockDir(second, LockKind::kExclusive, false).value);
  HeldDir third = Held("k");
  EXPECT_FALSE(LockDir(third, LockKind::kShared, false).value);
  // A default HeldDir has no directory open, so flock fails outright. That must come back as an
  // error and not as a lock held elsewhere, hence the check of ok().
  base::Result<bool> err = LockDir(HeldDir(), LockKind::kShared, false);
  EXPECT_FALSE(err.ok());
}

TEST_F(DirsTest, TouchesAndMeasuresRoom) {
  ASSERT_EQ(::mkdir(at("k").c_str(), 0700), 0);
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  // A time far in the past makes the touch visible without waiting.
  ASSERT_EQ(::utimensat(AT_FDCWD, at("k").c_str(), old, 0), 0);
  HeldDir k = Held("k");
  EXPECT_EQ(StatHeld(k).value.mtime, 1000);
  const std::int64_t before = ::time(nullptr);
  EXPECT_FALSE(TouchDir(k));
  // Times are compared in whole seconds, and the touch may fall in the same second as `before`, so
  // equal is accepted.
  EXPECT_GE(StatHeld(k).value.mtime, before);

  base::Result<FreeRoom> byPath = FreeRoomAt(dist_);
  base::Result<FreeRoom> held = FreeRoomAt(k);
  ASSERT_TRUE(byPath.ok() && held.ok());
  EXPECT_GT(byPath.value.blockSize, 0u);
  // Only the block size is compared: other processes may change the free counts between the two
  // calls.
  EXPECT_EQ(byPath.value.blockSize, held.value.blockSize);
  EXPECT_FALSE(FreeRoomAt(at("missing")).ok());
  // Durability cannot be observed from here; these two show only that the calls succeed on a real
  // directory.
  EXPECT_FALSE(SyncTree(k));
  EXPECT_FALSE(SyncDir(k));
}

}  // namespace
}  // namespace sys
