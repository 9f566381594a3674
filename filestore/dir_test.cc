#include "filestore/dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "testing/disk_util.h"
#include "testing/test_util.h"

namespace filestore {

using base::EOFError;
using base::ErrorKind;
using base::NotExistError;

namespace {

using testutil::AsString;
using testutil::makeDir;
using testutil::Names;
using testutil::TempDir;
using testutil::writeFile;

// Reads the handle from its position to the end.
std::string ReadAll(Handle& f) {
  std::string out;
  std::uint8_t buf[3];  // small, so that reads come in pieces
  for (;;) {
    Result<std::size_t> n = f.Read(buf);
    if (!n.ok()) {
      EXPECT_EQ(*n.err, EOFError());
      return out;
    }
    out.append(buf, buf + n.value);
  }
}

// A store with one directory "/r" holding the file "/r/a".
struct SmallStore {
  SmallStore() {
    auto root = std::make_unique<file>();
    root->path = "/r";
    root->name = "r";
    root->mode = ModeDir | 0755;
    root->isDir = true;
    auto a = std::make_unique<file>();
    a->path = "/r/a";
    a->name = "a";
    a->size = 6;
    a->mode = 0644;
    a->modTime = 1538404306;
    a->data = codecs::Buffer::Uninitialized(6);
    std::memcpy(a->data.data(), "abcdef", 6);
    root->files.push_back(a.get());
    d.useStaticFiles = true;
    d.files[root->path] = root.get();
    d.files[a->path] = a.get();
    d.nodes.push_back(std::move(root));
    d.nodes.push_back(std::move(a));
  }
  dir d;
};

TEST(DirTest, EmbeddedHandleReadsLikeAByteReader) {
  SmallStore s;
  Result<std::unique_ptr<Handle>> opened = s.d.Open("/r/a");
  ASSERT_TRUE(opened.ok());
  auto& h = static_cast<httpFile&>(*opened.value);

  EXPECT_EQ(ReadAll(h), "abcdef");
  Result<std::size_t> n = h.Read(std::span<std::uint8_t>());
  EXPECT_EQ(n.err, EOFError());

  // Seeks from every origin; a negative target fails and keeps the position.
  EXPECT_EQ(h.Seek(-2, Whence::kEnd).value, 4);
  EXPECT_EQ(h.Seek(-1, Whence::kCurrent).value, 3);
  Result<std::int64_t> bad = h.Seek(-4, Whence::kCurrent);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(h.Reader().Len(), 3u);
  EXPECT_EQ(ReadAll(h), "def");
  EXPECT_EQ(h.Seek(100, Whence::kStart).value, 100);
  EXPECT_EQ(h.Reader().Len(), 0u);
  EXPECT_EQ(h.Read(std::span<std::uint8_t>()).err, EOFError());

  // ReadByte / UnreadByte.
  BytesReader& r = h.Reader();
  ASSERT_EQ(r.Seek(0, Whence::kStart).value, 0);
  EXPECT_TRUE(r.UnreadByte().has_value()) << "unread at position 0";
  EXPECT_EQ(r.ReadByte().value, 'a');
  EXPECT_EQ(r.UnreadByte(), std::nullopt);
  EXPECT_EQ(r.ReadByte().value, 'a');
  std::uint8_t one[1];
  ASSERT_TRUE(r.Read(one).ok());
  EXPECT_TRUE(r.UnreadByte().has_value()) << "unread after a plain Read";
  EXPECT_EQ(AsString(r.WriteTo()), "cdef");
  EXPECT_EQ(r.ReadByte().err, EOFError());

  // A second handle has its own position.
  Result<std::unique_ptr<Handle>> other = s.d.Open("/r/a");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(ReadAll(*other.value), "abcdef");

  // Stat names the node, not its path, and refers to the node itself.
  Result<std::unique_ptr<EntryInfo>> st = h.Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value->Name(), "a");
  EXPECT_EQ(st.value->Size(), 6);
  EXPECT_EQ(st.value->Mode(), 0644u);
  EXPECT_FALSE(st.value->IsDir());
  EXPECT_EQ(st.value->ModTime(),
            std::chrono::system_clock::from_time_t(1538404306));
  EXPECT_EQ(st.value->Sys(), s.d.files.at("/r/a"));
  EXPECT_EQ(h.Name(), "a");
  EXPECT_EQ(h.Close(), std::nullopt);
  EXPECT_EQ(h.Close(), std::nullopt);
}

TEST(DirTest, EmbeddedMissWithoutFallbackIsNotExist) {
  SmallStore s;
  s.d.absPkgPath = "/";  // would find "/r" on most hosts if it looked
  for (const char* name : {"/r/", "r", "/r/./a", "/", ""}) {
    Result<std::unique_ptr<Handle>> f = s.d.Open(name);
    EXPECT_EQ(f.err, NotExistError()) << name;
    EXPECT_EQ(f.value, nullptr);
  }
}

// Disk mode keeps every name inside absPkgPath: ".." cannot climb out, and
// a sibling whose name merely starts with absPkgPath's text is not inside.
TEST(DirTest, DiskModeStaysInsideAbsPkgPath) {
  TempDir tmp;
  const std::string app = tmp.path() + "/app";
  writeFile(tmp / "app/inside.txt", "inside");
  writeFile(tmp / "app/sub/deep.txt", "deep");
  writeFile(tmp / "app-private/secret.txt", "secret");
  writeFile(tmp / "secret.txt", "secret");
  // Inside absPkgPath, at the confined spot of an escaping name: proves the
  // name was taken relative to absPkgPath rather than refused outright.
  writeFile(tmp / "app/secret.txt", "confined");

  dir d;
  d.absPkgPath = app;

  struct Case {
    std::string name;
    const char* want;   // content, or nullptr for "not opened"
    std::string tried;  // when not opened: the path below absPkgPath tried
  };
  const Case cases[] = {
      // Found inside, with or without absPkgPath in front.
      {app + "/inside.txt", "inside", ""},
      {"/inside.txt", "inside", ""},
      {"inside.txt", "inside", ""},
      {app + "/sub/deep.txt", "deep", ""},
      {"/sub/../inside.txt", "inside", ""},
      {app + "/sub/./deep.txt", "deep", ""},
      {app + "//sub//deep.txt", "deep", ""},
      // ".." never climbs above absPkgPath.
      {"/../secret.txt", "confined", ""},
      {"../../../secret.txt", "confined", ""},
      {app + "/../secret.txt", "confined", ""},
      {app + "/sub/../../secret.txt", "confined", ""},
      {"/../app-private/secret.txt", nullptr, app + "/app-private/secret.txt"},
      {app + "/../app-private/secret.txt", nullptr,
       app + "/app-private/secret.txt"},
      // A sibling sharing absPkgPath's leading characters is not inside it:
      // its whole name is taken relative to absPkgPath.
      {tmp.path() + "/app-private/secret.txt", nullptr,
       app + tmp.path() + "/app-private/secret.txt"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Handle>> f = d.Open(c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(f.ok()) << c.name << " opened something";
      EXPECT_EQ(f.err, Error("open " + c.tried + ": No such file or directory",
                             ErrorKind::kNotExist))
          << c.name;
    } else {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.err->Text();
      EXPECT_EQ(ReadAll(*f.value), c.want) << c.name;
    }
  }
}

TEST(DirTest, DiskHandle) {
  TempDir tmp;
  writeFile(tmp / "d/one", "1");
  writeFile(tmp / "d/two", "22");
  makeDir(tmp / "d/sub");
  makeDir(tmp / "empty");

  // Errors carry the operation, the path and the system's text, and the
  // kind of the system's error.
  Result<std::unique_ptr<Handle>> missing = OpenOnDisk(tmp.path() + "/nope");
  EXPECT_EQ(missing.err,
            Error("open " + tmp.path() + "/nope: No such file or directory",
                  ErrorKind::kNotExist));
  Result<std::unique_ptr<Handle>> under = OpenOnDisk(tmp.path() + "/d/one/x");
  EXPECT_EQ(under.err, Error("open " + tmp.path() + "/d/one/x: Not a directory",
                             ErrorKind::kNotDirectory));

  Result<std::unique_ptr<Handle>> f = OpenOnDisk(tmp.path() + "/d/two");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadAll(*f.value), "22");
  EXPECT_EQ(f.value->Seek(1, Whence::kStart).value, 1);
  EXPECT_EQ(ReadAll(*f.value), "2");
  Result<std::unique_ptr<EntryInfo>> st = f.value->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value->Name(), "two");
  EXPECT_EQ(st.value->Size(), 2);
  EXPECT_FALSE(st.value->IsDir());
  EXPECT_EQ(f.value->Readdir(-1).err,
            Error("readdir " + tmp.path() + "/d/two: Not a directory",
                  ErrorKind::kNotDirectory));

  Result<std::unique_ptr<Handle>> d = OpenOnDisk(tmp.path() + "/d");
  ASSERT_TRUE(d.ok());
  Result<EntryList> all = d.value->Readdir(-1);
  ASSERT_TRUE(all.ok()) << all.err->Text();
  std::vector<std::string> names = Names(all.value);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "sub", "two"}));
  for (const auto& info : all.value) {
    EXPECT_EQ(info->IsDir(), info->Name() == "sub");
    EXPECT_EQ((info->Mode() & ModeDir) != 0, info->Name() == "sub");
  }

  // The full listing left the stream at its end. Paged: end-of-file, then
  // 2, then 1, then end-of-file, then from the start again.
  EXPECT_EQ(d.value->Readdir(2).err, EOFError());
  EXPECT_EQ(d.value->Readdir(2).value.size(), 2u);
  EXPECT_EQ(d.value->Readdir(2).value.size(), 1u);
  EXPECT_EQ(d.value->Readdir(2).err, EOFError());
  EXPECT_EQ(d.value->Readdir(2).value.size(), 2u);
  EXPECT_EQ(d.value->Close(), std::nullopt);

  Result<std::unique_ptr<Handle>> e = OpenOnDisk(tmp.path() + "/empty");
  ASSERT_TRUE(e.ok());
  Result<EntryList> none = e.value->Readdir(0);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(e.value->Readdir(1).err, EOFError());
}

// Modification times of any size, embedded or on disk, come out as the
// clock's nearest time point: before 1970 as they are, beyond the clock's
// range clamped to its ends rather than wrapped around.
TEST(DirTest, ModTimesOutsideTheClockRangeClamp) {
  using std::chrono::seconds;
  // The whole seconds the clock holds either side of 1970.
  const std::int64_t latest =
      std::chrono::floor<seconds>(TimePoint::max().time_since_epoch()).count();
  const std::int64_t earliest =
      std::chrono::ceil<seconds>(TimePoint::min().time_since_epoch()).count();
  auto want = [&](std::int64_t secs) {
    return secs > latest     ? TimePoint::max()
           : secs < earliest ? TimePoint::min()
                             : TimePoint() + seconds(secs);
  };
  const std::int64_t cases[] = {
      0,
      -86400,        // 1969-12-31
      1538404306,    // 2018
      32503680000,   // 3000: beyond a nanosecond clock
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
  };

  SmallStore s;
  file& a = *s.d.files.at("/r/a");
  TempDir tmp;
  writeFile(tmp / "f", "x");
  const std::string path = tmp / "f";
  EXPECT_EQ(want(-86400), TimePoint() - seconds(86400));
  for (std::int64_t secs : cases) {
    SCOPED_TRACE(secs);
    a.modTime = secs;
    Result<std::unique_ptr<Handle>> h = s.d.Open("/r/a");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value->Stat().value->ModTime(), want(secs));
    Result<std::unique_ptr<Handle>> root = s.d.Open("/r");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.value->Readdir(-1).value.at(0)->ModTime(), want(secs));

    // On disk, whatever time the file system kept: some cannot hold times
    // before 1970 or after 2038 or 2446, and clamp or refuse them.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(secs), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) continue;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Result<std::unique_ptr<Handle>> onDisk = OpenOnDisk(path);
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk.value->Stat().value->ModTime(),
              want(static_cast<std::int64_t>(st.st_mtime)))
        << "on disk, kept as " << st.st_mtime;
  }
}

}  // namespace
}  // namespace filestore
