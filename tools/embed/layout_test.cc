#include "tools/embed/layout.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "records/records.h"
#include "tools/embed/encode.h"
#include "tools/embed/record.h"

namespace embed {
namespace {

// The chunks worked out from a member's size are those the text itself
// gives when cut at the last line break within reach of each limit: line
// breaks at chunk ends, limits shorter than, equal to and longer than a
// line, texts whose last line is short or full.
TEST(ChunkLengthsTest, CutTheTextAtItsLineBreaks) {
  for (std::size_t member : {18u, 59u, 60u, 61u, 119u, 120u, 121u, 1000u, 4099u}) {
    const std::string bytes(member, 'x');
    const std::string text = Base64Lines(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    for (std::size_t max : {1u, 2u, 30u, 80u, 81u, 82u, 100u, 162u, 163u, 500u, 100000u}) {
      std::vector<std::size_t> want;
      for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = std::min(max, text.size() - pos);
        if (pos + len < text.size()) {
          std::size_t nl = text.rfind('\n', pos + len - 1);
          if (nl != std::string::npos && nl >= pos) len = nl + 1 - pos;
        }
        want.push_back(len);
        pos += len;
      }
      EXPECT_EQ(ChunkLengths(member, max), want) << member << " bytes, max " << max;
    }
  }
}


// The index worked out from the members' lengths: one entry per member of a
// file of several, none for one, marked Zeros where the block is said to be
// zeros (and not past what is said). Members that end on each offset
// modulo 3, and one that reaches into the second line.
TEST(MemberIndexTest, FromTheMembersLengths) {
  using M = records::Member;
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t block;
    std::vector<M> want;
    std::vector<char> zeros = {};
  } cases[] = {
      {{}, 7, {}},
      {{20}, 7, {}},
      // Members at bytes 0, 10 (quantum 3, characters 12..15, one byte
      // of it the first member's), 21 (quantum 7) and 33 (quantum 11).
      {{10, 11, 12, 5}, 7, {{1, 0, 0}, {13, 1, 7}, {29, 0, 14}, {45, 0, 21}}},
      {{11, 10}, 1000, {{1, 0, 0}, {13, 2, 1000}}},
      // Byte 100: quantum 33, character 132, the 53rd of the second line.
      {{100, 50}, 4, {{1, 0, 0}, {1 + 132 + 1, 1, 4}}},
      // Byte 60: the first character of the second line.
      {{60, 1}, 3, {{1, 0, 0}, {82, 0, 3}}},
      {{20}, 7, {}, {1}},
      {{10, 11, 12}, 7, {{1, 0, 0, false}, {13, 1, 7, true}, {29, 0, 14, false}}, {0, 1}},
      {{10, 11}, 7, {{1, 0, 0, true}, {13, 1, 7, true}}, {1, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<M> got = MemberIndex(c.sizes, c.block, c.zeros);
    ASSERT_EQ(got.size(), c.want.size()) << c.sizes.size() << " members";
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ((std::tuple{got[k].TextAt, got[k].Drop, got[k].FileAt, got[k].Zeros}),
                (std::tuple{c.want[k].TextAt, c.want[k].Drop, c.want[k].FileAt, c.want[k].Zeros}))
          << "member " << k << " of " << c.sizes.size();
    }
  }
}

// Files spread over the parts in record order, each whole in one part and
// its chunks numbered within that part's array: a part takes files until
// the next would pass more than half of it beyond an equal share of what is
// left; the last part takes the rest, and parts beyond the files stay empty.
TEST(AssignPartsTest, SpreadsWholeFilesInRecordOrder) {
  struct Case {
    std::vector<std::size_t> sizes;  // bytes of each file's literals
    int parts;
    std::vector<int> want;  // each file's part
  } cases[] = {
      {{10, 10, 10, 10}, 0, {0, 0, 0, 0}},
      {{10, 10, 10, 10}, 2, {1, 1, 2, 2}},
      {{100, 1, 1, 1}, 3, {1, 2, 2, 3}},
      {{1, 1, 1, 100}, 2, {1, 1, 1, 2}},
      {{5, 5}, 4, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Record> recs(c.sizes.size());
    Layout l;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      recs[i].size = c.sizes[i];
      recs[i].chunks.assign(i + 1, 1);  // file i has i + 1 chunks
      l.content += c.sizes[i];
      l.chunkCount += i + 1;
      l.files.push_back(&recs[i]);
    }
    AssignParts(l, c.parts);
    ASSERT_EQ(l.arraySize.size(), static_cast<std::size_t>(c.parts) + 1);
    std::vector<std::size_t> chunks(l.arraySize.size()), bytes(l.arraySize.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].part, c.want[i]) << "file " << i << " of " << recs.size();
      const auto p = static_cast<std::size_t>(recs[i].part);
      EXPECT_EQ(recs[i].chunk, chunks[p]) << "file " << i;
      chunks[p] += recs[i].chunks.size();
      bytes[p] += recs[i].size;
    }
    EXPECT_EQ(l.arraySize, chunks);
    EXPECT_EQ(l.partSize, bytes);
    EXPECT_EQ(l.ChunksInMain(), c.parts == 0);
  }
}

}  // namespace
}  // namespace embed
