#include "extract/room.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace extract {
namespace {

using records::DirFile;

DirFile File(std::string_view name, std::int64_t size) {
  return {.Path = name, .Name = name, .Size = size, .Mode = 0644, .Compressed = {}, .Files = {}};
}

// A later name of the file "more" (a hard link).
DirFile LaterName(std::string_view name) {
  DirFile d = File(name, 4097);
  d.HardLink = "more";
  return d;
}

// A tree of three files (1, 4096 and 4097 bytes, and an empty one), a
// link, a directory and a later name of a file, which shares its file's
// inode and blocks.
struct Tree {
  std::vector<DirFile> inner = {File("one", 1), File("page", 4096), LaterName("more too")};
  std::vector<DirFile> top;
  DirFile root;
  Tree() {
    top = {File("more", 4097), File("empty", 0),
           DirFile{.Path = "l", .Name = "l", .Size = 1, .Mode = records::ModeSymlink | 0777,
                   .Compressed = {}, .Files = {}, .Target = "d"},
           DirFile{.Path = "d", .Name = "d", .Mode = records::ModeDir | 0755, .IsDir = true,
                   .Compressed = {}, .Files = inner}};
    root = {.Path = "/res", .Name = "res", .Mode = records::ModeDir | 0755, .IsDir = true,
            .Compressed = {}, .Files = top};
  }
};

TEST(RoomTest, EveryFileInWholeBlocksAndEveryEntryAnInode) {
  Tree t;
  // 1 + 1 + 2 blocks of 4096; six entries and the directory they go into.
  EXPECT_EQ(RoomFor(t.root, 4096).bytes, 4u * 4096);
  EXPECT_EQ(RoomFor(t.root, 4096).inodes, 7u);
  EXPECT_EQ(RoomFor(t.root, 512).bytes, (1u + 8 + 9) * 512);
  EXPECT_EQ(RoomFor(t.root, 1).bytes, 1u + 4096 + 4097);
}

// The room a file system gives, as statvfs would say it.
TEST(RoomTest, RefusesWhatDoesNotFitNamingBothFigures) {
  Tree t;
  struct Case {
    const char* what;
    sys::FreeRoom room;
    const char* want;  // nullptr: it fits
  } cases[] = {
      {"exactly enough", {4096, 4, 7, true}, nullptr},
      {"a block short", {4096, 3, 100, true},
       "not enough room in /c: the tree needs 16384 bytes and 7 inodes, 12288 bytes and 100 "
       "inodes are free"},
      {"an inode short", {4096, 100, 6, true},
       "not enough room in /c: the tree needs 16384 bytes and 7 inodes, 409600 bytes and 6 "
       "inodes are free"},
      {"no inodes counted", {4096, 4, 0, false}, nullptr},
      {"no inodes counted, a block short", {4096, 3, 0, false},
       "not enough room in /c: the tree needs 16384 bytes and 7 inodes, 12288 bytes are free"},
      {"blocks too many to multiply", {1u << 20, ~std::uint64_t{0} >> 4, 10, true}, nullptr},
  };
  for (const Case& c : cases) {
    base::Status err = CheckRoom(t.root, c.room, "/c");
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.what << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->Text(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace extract
