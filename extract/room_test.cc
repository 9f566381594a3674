#include "extract/room.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  // The files take 1, 8 and 9 blocks here, the empty one none.
  EXPECT_EQ(RoomFor(t.root, 512).bytes, (1u + 8 + 9) * 512);
  // One-byte blocks leave sizes unrounded, 8194 in all; the link's Size of 1 is not in the sum.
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

// A file of members of `piece` bytes (the last `last`), those at `zeros`
// marked as nothing but zeros.
struct Pieces {
  std::vector<records::Member> members;
  DirFile file;
  Pieces(std::size_t count, std::uint64_t piece, std::uint64_t last,
         std::vector<std::size_t> zeros) {
    for (std::size_t k = 0; k < count; ++k) {
      members.push_back({.TextAt = 1 + 4 * k, .Drop = 0, .FileAt = k * piece,
                         .Zeros = std::find(zeros.begin(), zeros.end(), k) != zeros.end()});
    }
    file = File("f", static_cast<std::int64_t>((count - 1) * piece + last));
    file.Members = members;
  }
};

// Only the pieces written count: the blocks that the members not marked
// Zeros reach into, each block once, however the members fall on the
// blocks; a file of marks counts nothing. A record that marks nothing, or
// whose index the launcher would not decode a member at a time (a member
// longer than records::kPieceBytes, an index that does not begin at the
// file's start or goes back), counts whole.
TEST(RoomTest, CountsOnlyThePiecesWritten) {
  constexpr std::uint64_t P = records::kPieceBytes;
  struct Case {
    const char* what;
    Pieces pieces;
    std::uint64_t blockSize;
    std::uint64_t want;
  };
  Case cases[] = {
      {"no marks", Pieces(3, P, 100, {}), 4096, 2 * P + 4096},
      {"the middle piece zeros", Pieces(3, P, P, {1}), 4096, 2 * P},
      {"the last, partial piece zeros", Pieces(3, P, 100, {2}), 4096, 2 * P},
      {"every piece zeros", Pieces(4, P, P, {0, 1, 2, 3}), 4096, 0},
      {"all but the last, partial piece", Pieces(4, P, 100, {0, 1, 2}), 4096, 4096},
      // Pieces of 1000 bytes: the first and the last reach into block 0
      // of 4096; at 512 bytes, blocks 0 and 1, and 3 to 5.
      {"pieces within a block", Pieces(3, 1000, 1000, {1}), 4096, 4096},
      {"pieces sharing blocks", Pieces(3, 1000, 1000, {1}), 512, 5 * 512},
      {"pieces of one byte", Pieces(3, 1, 1, {1}), 1, 2},
      {"a member longer than a piece", Pieces(3, P + 1, 1, {1}), 4096, 2 * P + 4096},
  };
  for (Case& c : cases) {
    c.pieces.file.Members = c.pieces.members;
    DirFile root{.Path = "/res", .Name = "res", .Mode = records::ModeDir | 0755, .IsDir = true,
                 .Compressed = {}, .Files = {&c.pieces.file, 1}};
    EXPECT_EQ(RoomFor(root, c.blockSize).bytes, c.want) << c.what;
  }
  // Indexes the launcher does not decode a member at a time, whatever
  // they mark.
  Pieces bad(3, 4096, 4096, {1});
  DirFile root{.Path = "/res", .Name = "res", .Mode = records::ModeDir | 0755, .IsDir = true,
               .Compressed = {}, .Files = {&bad.file, 1}};
  bad.members[0].FileAt = 1;
  EXPECT_EQ(RoomFor(root, 4096).bytes, 3u * 4096) << "not from the start";
  bad.members[0].FileAt = 0;
  bad.members[2].FileAt = 4096;
  EXPECT_EQ(RoomFor(root, 4096).bytes, 3u * 4096) << "going back";
}

// A gibibyte of zeros but one piece fits in what that piece takes, and no
// less; without its marks the same file is refused.
TEST(RoomTest, ASparseFileFitsInWhatItsWrittenPiecesTake) {
  constexpr std::uint64_t P = records::kPieceBytes;
  const std::size_t count = (std::size_t{1} << 30) / P;
  std::vector<std::size_t> zeros;
  for (std::size_t k = 0; k < count; ++k) {
    if (k != 7) zeros.push_back(k);
  }
  Pieces sparse(count, P, P, zeros);
  DirFile root{.Path = "/res", .Name = "res", .Mode = records::ModeDir | 0755, .IsDir = true,
               .Compressed = {}, .Files = {&sparse.file, 1}};
  EXPECT_FALSE(CheckRoom(root, {4096, P / 4096, 100, true}, "/c"));
  base::Status err = CheckRoom(root, {4096, P / 4096 - 1, 100, true}, "/c");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "not enough room in /c: the tree needs 262144 bytes and 2 inodes, "
                         "258048 bytes and 100 inodes are free");
  for (records::Member& m : sparse.members) m.Zeros = false;
  err = CheckRoom(root, {4096, P / 4096, 100, true}, "/c");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "not enough room in /c: the tree needs 1073741824 bytes and 2 inodes, "
                         "262144 bytes and 100 inodes are free");
}

}  // namespace
}  // namespace extract
