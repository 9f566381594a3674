#include "extract/piece.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/content.h"
#include "testing/member_util.h"
#include "tools/embed/encode.h"

namespace extract {
namespace {

using testutil::Bytes;
using testutil::Encode;
using testutil::Indexed;
using testutil::TextOf;

constexpr std::size_t kPiece = 4096;

class PieceTest : public ::testing::Test {
 protected:
  PieceTest() : memory_(PieceRoomBytes(kPiece)), dec_(CutPieceRoom(memory_, kPiece)) {}

  // Decodes every piece of `f`: the file's bytes, or which pieces were
  // refused.
  std::pair<std::string, std::vector<std::size_t>> DecodeAll(const Indexed& f) {
    const PiecePlan plan = PlanPieces(f.rec, kPiece);
    std::string out(f.bytes.size(), '\0');
    std::vector<std::size_t> refused;
    for (std::size_t k = 0; k < plan.count; ++k) {
      std::optional<DecodedPiece> got = dec_.Decode(f.rec, plan, k);
      if (!got) {
        refused.push_back(k);
        continue;
      }
      EXPECT_LE(got->fileAt + got->bytes.size(), out.size());
      std::copy(got->bytes.begin(), got->bytes.end(), out.begin() + got->fileAt);
    }
    return {out, refused};
  }

  std::vector<std::uint8_t> memory_;
  PieceDecoder dec_;
};

// Files of one member and of many, members that begin at each place in a
// base64 quantum, chunks that cut quanta and line breaks anywhere: every
// piece is accepted and they make up the file.
TEST_F(PieceTest, PiecesMakeUpTheFile) {
  struct Case {
    std::size_t size, block, chunk, pieces;
  };
  const Case cases[] = {
      {0, 4096, 1000, 1},      {1, 4096, 1000, 1},     {4096, 4096, 7, 1},
      {4097, 4096, 7, 2},      {20000, 4096, 1, 5},    {20000, 4000, 81, 5},
      {20000, 1000, 13, 20},   {20000, 999, 1 << 20, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in blocks of "
                                      << c.block << ", chunks of " << c.chunk);
    const Indexed f = Encode(TextOf(c.size, static_cast<unsigned>(c.size)), c.block, c.chunk);
    EXPECT_EQ(PlanPieces(f.rec, kPiece).count, c.pieces);
    auto [bytes, refused] = DecodeAll(f);
    EXPECT_EQ(refused, std::vector<std::size_t>{});
    EXPECT_EQ(bytes, f.bytes);
  }
  // The drops of the members above take every value.
  const Indexed f = Encode(TextOf(20000, 1), 1000, 80);
  std::vector<std::uint32_t> drops;
  for (const records::Member& m : f.members) drops.push_back(m.Drop);
  for (std::uint32_t d : {0u, 1u, 2u}) {
    EXPECT_NE(std::find(drops.begin(), drops.end(), d), drops.end()) << d;
  }
}

// A file too large for the room without an index is left to the stream.
TEST_F(PieceTest, LargeFileWithoutIndexIsStreamed) {
  Indexed f = Encode(TextOf(3 * kPiece, 2), 3 * kPiece, 100);
  EXPECT_EQ(PlanPieces(f.rec, kPiece).count, 0u);
  // As is a file whose members outgrow the room: its pieces are refused.
  f = Encode(TextOf(6 * kPiece, 3), 2 * kPiece, 100);
  auto [bytes, refused] = DecodeAll(f);
  EXPECT_EQ(refused, (std::vector<std::size_t>{0, 1, 2}));
}

// Whatever is wrong with a text or its index, the pieces it touches are
// refused, and every piece accepted holds the bytes the sequential decoder
// gives at that place (or the text does not decode at all).
TEST_F(PieceTest, RefusesWhatTheSequentialReaderWouldNotGive) {
  struct Case {
    const char* what;
    std::function<void(Indexed&)> change;
    std::vector<std::size_t> refused;
  };
  // 5 members of 1000 bytes; the text's layout is known from Encode.
  const auto damageAt = [](std::size_t member, std::size_t past) {
    return [=](Indexed& f) {
      std::size_t at = f.members[member].TextAt + past;
      while (f.text[at] == '\n') ++at;
      f.text[at] = f.text[at] == 'A' ? 'B' : 'A';
    };
  };
  const Case cases[] = {
      {"a character of the first member", damageAt(0, 100), {0}},
      {"a character of a middle member", damageAt(2, 100), {2}},
      {"a character of the last member", damageAt(4, 100), {4}},
      {"a character outside the alphabet",
       [](Indexed& f) { f.text[f.members[1].TextAt + 50] = '*'; }, {1}},
      {"padding inside the text",
       [](Indexed& f) { f.text[f.members[3].TextAt - 2] = '='; }, {2}},
      {"junk before the first member",
       [](Indexed& f) { f.text.insert(0, "AAAA"); for (auto& m : f.members) m.TextAt += 4; }, {0}},
      {"a member's start one quantum late",
       [](Indexed& f) { f.members[2].TextAt += 4; }, {1, 2}},
      {"a member's drop off by one",
       [](Indexed& f) { f.members[3].Drop = (f.members[3].Drop + 1) % 3; }, {2, 3}},
      {"a drop out of range", [](Indexed& f) { f.members[1].Drop = 3; }, {0, 1}},
      {"a member's file offset off by one",
       [](Indexed& f) { f.members[1].FileAt += 1; }, {0, 1}},
      {"a size that undersells the last member",
       [](Indexed& f) { f.bytes.pop_back(); }, {4}},
      {"a first member that does not begin the file",
       [](Indexed& f) { f.members[0].FileAt = 1; }, {0}},
      {"text after the last member",
       [](Indexed& f) { f.text.insert(f.text.size() - 1, "H4sI"); }, {4}},
      {"start positions out of order",
       [](Indexed& f) { std::swap(f.members[1].TextAt, f.members[2].TextAt); }, {0, 1, 2}},
      {"a start past the text",
       [](Indexed& f) { f.members[4].TextAt = f.text.size() + 10; }, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indexed f = Encode(TextOf(5000, 9), 1000, 333);
    const std::string want = f.bytes;
    c.change(f);
    f.Finish(333);
    auto [bytes, refused] = DecodeAll(f);
    EXPECT_EQ(refused, c.refused);
    base::Result<codecs::Buffer> whole = codecs::DecodeContent(f.text);
    for (std::size_t k = 0; k < f.members.size(); ++k) {
      if (std::find(refused.begin(), refused.end(), k) != refused.end()) continue;
      const std::size_t from = std::min<std::size_t>(1000 * k, bytes.size());
      const std::string_view got = std::string_view(bytes).substr(from, 1000);
      if (whole.ok()) {
        const std::string_view seq(reinterpret_cast<const char*>(whole.value.data()),
                                   whole.value.size());
        EXPECT_EQ(got, seq.substr(std::min(from, seq.size()), 1000)) << k;
      }
      EXPECT_EQ(got, std::string_view(want).substr(from, 1000)) << k;
    }
  }
}

// A text that ends in padding and goes on is refused by the sequential
// reader ("illegal base64 data"), however well each half decodes: so is a
// piece whose text ends in padding before the next piece.
TEST_F(PieceTest, RefusesPaddingBeforeTheLastPiece) {
  const std::string a = TextOf(1000, 4), b = TextOf(1000, 5);
  const std::string ma = embed::GzipMember(Bytes(a), 6);
  const std::string mb = embed::GzipMember(Bytes(b), 6);
  ASSERT_NE(ma.size() % 3, 0u) << "the first member's text must end in padding";
  Indexed f;
  f.bytes = a + b;
  const std::string ta = embed::Base64Lines(Bytes(ma));
  f.text = ta + embed::Base64Lines(Bytes(mb)).substr(1);
  f.members = {{.TextAt = 1, .Drop = 0, .FileAt = 0},
               {.TextAt = ta.size(), .Drop = 0, .FileAt = a.size()}};
  f.Finish(64);
  EXPECT_FALSE(codecs::DecodeContent(f.text).ok());
  auto [bytes, refused] = DecodeAll(f);
  EXPECT_EQ(refused, std::vector<std::size_t>{0});
}

// A member header with flags (here a file name) is legal gzip, but not
// what pieces are made of: refused, for the sequential reader to take.
TEST_F(PieceTest, RefusesHeadersWithFlags) {
  std::string member = embed::GzipMember(Bytes("hello"), 6);
  member[3] = 0x08;  // FNAME
  member.insert(10, std::string("name\0", 5));
  Indexed f;
  f.bytes = "hello";
  f.text = embed::Base64Lines(Bytes(member));
  f.Finish(100);
  EXPECT_TRUE(codecs::DecodeContent(f.text).ok());
  auto [bytes, refused] = DecodeAll(f);
  EXPECT_EQ(refused, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace extract
