#include "codecs/content.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/base64.h"
#include "testing/test_util.h"

namespace codecs {

using base::Error;
using base::CorruptError;
using base::EOFError;
using base::Result;
using base::UnexpectedEOFError;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::Lines;

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }
void PutLE32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Crc(const Bytes& b, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32(crc, b.data(), static_cast<uInt>(b.size())));
}

// Raw deflate data (no zlib or gzip wrapper) made by zlib, optionally with
// a preset dictionary.
Bytes Deflate(const Bytes& in, int level = 9, const Bytes& dict = {}) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dict.empty()) deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const Bytes kPlainHeader = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// One gzip member: `header`, the deflate data, then the CRC-32 and length
// of `content` (or the given wrong ones).
Bytes Member(const Bytes& content, const Bytes& header = kPlainHeader) {
  Bytes m = Cat(header, Deflate(content));
  PutLE32(m, Crc(content));
  PutLE32(m, static_cast<std::uint32_t>(content.size()));
  return m;
}

std::string Base64(const Bytes& in) {
  constexpr std::string_view kAlphabet = kBase64Alphabet;
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (in.size() - i == 1) {
    std::uint32_t v = in[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Encode(const Bytes& binary) { return Lines(Base64(binary)); }

Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes Compressible(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; b.size() < n; ++i) {
    std::string line = "line " + std::to_string(i % 977) + ": the quick brown fox\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.resize(n);
  return b;
}

// Ways to cut `text` into chunks, as a record's Compressed may be: every
// single cut of a short text and every character a chunk of its own; for a
// long one, cuts spread over it (inside quanta and lines, on line breaks),
// one of them with an empty chunk beside it.
std::vector<std::vector<std::string_view>> Cuts(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  auto at = [&](std::vector<std::size_t> cuts) {
    std::vector<std::string_view> chunks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      chunks.push_back(text.substr(from, cut - from));
      from = cut;
    }
    chunks.push_back(text.substr(from));
    out.push_back(std::move(chunks));
  };
  if (text.size() <= 200) {
    for (std::size_t i = 0; i <= text.size(); ++i) at({i});
    std::vector<std::size_t> all;
    for (std::size_t i = 1; i < text.size(); ++i) all.push_back(i);
    at(all);
  } else {
    std::vector<std::size_t> spread;
    for (std::size_t i = 1; i < 16; ++i) spread.push_back(text.size() * i / 16 + i % 4);
    at(spread);
    at({1, 1, text.size() / 2, text.size() - 1});
  }
  return out;
}

// A source that hands out copies of the chunks in pieces of at most 777
// characters (so a piece may end inside a quantum or a line), as the
// executable's reader does, and counts them.
class CopyingSource final : public sys::ChunkSource {
 public:
  std::string_view Load(std::string_view chunk) override {
    ++loads;
    copy.assign(chunk.substr(0, 777));
    return copy;
  }
  int loads = 0;
  std::string copy;
};

// One scratch for every decoding of these tests, so that each text is
// decoded with what the texts before it left in it.
ContentScratch& Reused() {
  static ContentScratch scratch;
  return scratch;
}

// DecodeContentInto with the room RoomFor gives for a record of `size`
// bytes, its result copied out of the room or its own buffer.
Result<Buffer> DecodeIntoRoom(std::span<const std::string_view> chunks,
                              std::int64_t size,
                              sys::ChunkSource* source = nullptr) {
  std::vector<std::uint8_t> room(RoomFor(chunks, size));
  Result<PlacedContent> got = DecodeContentInto(chunks, room, source, Reused());
  if (!got.ok()) {
    EXPECT_EQ(got.value.size, 0u);
    EXPECT_TRUE(got.value.own.empty());
    return {{}, std::move(got.err)};
  }
  const PlacedContent& placed = got.value;
  Buffer out = Buffer::Uninitialized(placed.size);
  if (placed.inRoom) {
    EXPECT_LE(placed.size, room.size());
    std::copy(room.begin(), room.begin() + placed.size, out.data());
  } else {
    EXPECT_EQ(placed.own.size(), placed.size);
    std::copy(placed.own.data(), placed.own.data() + placed.size, out.data());
  }
  return {std::move(out), std::nullopt};
}

// DecodeContentPieces in pieces of `piece` bytes, joined.
Result<Buffer> DecodeInPieces(std::span<const std::string_view> chunks,
                              std::size_t piece) {
  std::vector<std::uint8_t> all;
  base::Status err = DecodeContentPieces(
      chunks, piece, nullptr, [&](std::span<const std::uint8_t> p) -> base::Status {
        EXPECT_FALSE(p.empty());
        EXPECT_LE(p.size(), piece);
        all.insert(all.end(), p.begin(), p.end());
        return std::nullopt;
      });
  if (err) return {{}, std::move(err)};
  Buffer out = Buffer::Uninitialized(all.size());
  std::copy(all.begin(), all.end(), out.data());
  return {std::move(out), std::nullopt};
}

// Decodes `text` as one text and in chunks (Cuts), each also into a room
// for its true size (from memory and through a source that copies it in
// pieces) and into one for a record that says 0 bytes, and streaming in
// pieces of 1000 bytes; every way must give the same result.
std::vector<Result<Buffer>> DecodeAllWays(const std::string& text) {
  std::vector<Result<Buffer>> out;
  out.push_back(DecodeContent(text));
  const auto size = static_cast<std::int64_t>(out[0].value.size());
  for (const std::vector<std::string_view>& chunks : Cuts(text)) {
    out.push_back(DecodeContent(chunks));
    out.push_back(DecodeIntoRoom(chunks, size));
    out.push_back(DecodeIntoRoom(chunks, 0));
    CopyingSource source;
    out.push_back(DecodeIntoRoom(chunks, size, &source));
    out.push_back(DecodeInPieces(chunks, 1000));
  }
  return out;
}

// Decodes to `want` however the text is cut, and the fast way: the slow
// one is there to tell what went wrong.
void ExpectDecodes(const std::string& text, const Bytes& want) {
  std::size_t way = 0;
  const std::uint64_t slow = content_internal::SlowDecodes();
  for (const Result<Buffer>& got : DecodeAllWays(text)) {
    SCOPED_TRACE("cut " + std::to_string(way++));
    ASSERT_TRUE(got.ok()) << got.err->Text();
    ASSERT_EQ(got.value.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.value.data()));
  }
  EXPECT_EQ(content_internal::SlowDecodes(), slow) << "decoded the slow way";
}

// Fails with `want`: its text and its kind, however the text is cut.
void ExpectFails(const std::string& text, const Error& want) {
  std::size_t way = 0;
  for (const Result<Buffer>& got : DecodeAllWays(text)) {
    SCOPED_TRACE("cut " + std::to_string(way++));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(*got.err, want);
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(DecodeContent, NoChunksOrOnlyEmptyOnesIsEOF) {
  const std::string_view empty[] = {"", "", "\n"};
  for (std::size_t n = 0; n <= std::size(empty); ++n) {
    Result<Buffer> got = DecodeContent(std::span(empty, n));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(*got.err, EOFError()) << n;
  }
}

TEST(DecodeContent, RoundTripsAnyLineLayout) {
  const Bytes big = Cat(Random(300000, 1), Compressible(700000));
  const std::string b64 = Base64(Member(big));
  ASSERT_EQ(b64.substr(0, 13), "H4sIAAAAAAAA/");
  ExpectDecodes(Lines(b64), big);
  ExpectDecodes(Lines(b64, 77, "\r\n"), big);
  ExpectDecodes(Lines(b64, 1), big);
  ExpectDecodes(b64, big);
  ExpectDecodes("\r\n\n" + Lines(b64, 4093, "\n\r\n"), big);
}

TEST(DecodeContent, SmallContents) {
  for (const Bytes& content : {Bytes{}, Of("a"), Of("hello, world\n"), Random(5, 2)}) {
    ExpectDecodes(Encode(Member(content)), content);
  }
}

TEST(DecodeContent, ConcatenatesMembers) {
  const Bytes a = Compressible(100000), b = Of("tail"), empty;
  ExpectDecodes(Encode(Cat(Member(a), Member(b))), Cat(a, b));
  // The last member's length trailer (used to size the result) is smaller
  // than the whole.
  ExpectDecodes(Encode(Cat(Cat(Member(b), Member(a)), Member(empty))), Cat(b, a));
}

// The result is sized from the last member's length trailer; whatever
// decodes beyond it grows the result, inside a member or from one member to
// the next, and every byte still arrives.
TEST(DecodeContent, GrowsPastTheLastMembersLength) {
  const Bytes random = Random(300000, 6), text = Compressible(700000);
  const Bytes zeros(4 << 20, 0);  // about a thousand times its deflate data
  std::vector<Bytes> many;
  for (std::uint32_t i = 0; i < 40; ++i) many.push_back(Random(1000 + i, 10 + i));
  struct Case {
    const char* name;
    std::vector<Bytes> members;
  };
  const Case cases[] = {
      {"last member empty", {random, text, {}}},
      {"last member one byte", {text, random, Of("x")}},
      {"expanding a thousand times", {zeros, Of("x")}},
      {"one member after another", many},
      {"first member smaller than the last", {Of("x"), text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes binary, want;
    for (const Bytes& m : c.members) {
      binary = Cat(binary, Member(m));
      want = Cat(want, m);
    }
    ExpectDecodes(Encode(binary), want);
  }
}

// Damage met after the result had to grow is reported as anywhere else,
// and damage seen only at a trailer is a checksum failure.
TEST(DecodeContent, FailsAfterGrowing) {
  const Bytes big = Compressible(700000), tail = Of("tail");
  const Bytes first = Member(big);
  Bytes bad_block = kPlainHeader;
  bad_block.push_back(0x07);  // final block of the reserved type 3
  bad_block.resize(40, 0);
  Bytes bad_crc = first, bad_size = first;
  bad_crc[first.size() - 8] ^= 1;
  bad_size[first.size() - 1] ^= 0x80;
  struct Case {
    const char* name;
    Bytes binary;
    Error want;
  };
  const Case cases[] = {
      {"damaged second member", Cat(first, bad_block),
       CorruptError("flate: corrupt input before offset " + std::to_string(first.size() + 11))},
      {"CRC-32 of the grown member", Cat(bad_crc, Member(tail)), CorruptError("gzip: invalid checksum")},
      {"length of the grown member", Cat(bad_size, Member(tail)), CorruptError("gzip: invalid checksum")},
      {"last member cut short", Cat(first, Head(Member(tail), 14)), UnexpectedEOFError()},
      {"CRC-32 of the last member", Cat(first, Cat(Head(Member(tail), 16), Bytes(8, 0))),
       CorruptError("gzip: invalid checksum")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFails(Encode(c.binary), c.want);
  }
}

TEST(DecodeContent, AcceptsEveryHeaderField) {
  const Bytes content = Of("header fields do not change the content");
  auto header = [](std::uint8_t flags, const Bytes& fields) {
    Bytes h = {0x1f, 0x8b, 8, flags, 1, 2, 3, 4, 2, 3};
    h = Cat(h, fields);
    if (flags & 0x02) {
      std::uint32_t crc = Crc(h);
      h.push_back(static_cast<std::uint8_t>(crc));
      h.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    return h;
  };
  const Bytes extra = {5, 0, 'A', 'B', 1, 0, 'x'};
  const Bytes name = Of(std::string("name.txt") + '\0');
  const Bytes comment = Of(std::string("a comment") + '\0');
  const Bytes long_extra = Cat({0x10, 0x27}, Random(10000, 3));  // 10000 bytes
  for (const Bytes& h : {header(0x01, {}), header(0x04, extra), header(0x04, long_extra),
                         header(0x08, name), header(0x10, comment), header(0x02, {}),
                         header(0x1f, Cat(Cat(extra, name), comment))}) {
    ExpectDecodes(Encode(Member(content, h)), content);
  }
  Bytes bad_hcrc = header(0x0a, name);
  bad_hcrc.back() ^= 1;
  ExpectFails(Encode(Member(content, bad_hcrc)), CorruptError("gzip: invalid header"));
}

TEST(DecodeContent, FailureTexts) {
  // A member whose base64 text has no padding, so more text can follow.
  Bytes content = Compressible(5000);
  while (Member(content).size() % 3 != 0) content.push_back('x');
  const Bytes good = Member(content);
  const std::size_t trailer = good.size() - 8;
  const std::string text = Base64(good);
  Bytes bad_crc = good, bad_size = good, bad_block = kPlainHeader;
  bad_crc[trailer] ^= 1;
  bad_size[trailer + 4] ^= 1;
  bad_block.push_back(0x07);  // final block of the reserved type 3
  bad_block.resize(40, 0);
  Bytes named = Cat(Bytes{0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 0xff}, Of("abc"));

  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  const Case cases[] = {
      {"empty", "", EOFError()},
      {"line breaks only", "\n\r\n\n", EOFError()},
      {"length not a multiple of 4", Lines(text + "QQ"), UnexpectedEOFError()},
      {"short quantum alone", "\nH4s\n", UnexpectedEOFError()},
      {"inside the fixed header", Encode(Head(good, 6)), UnexpectedEOFError()},
      {"inside the file name", Encode(named), UnexpectedEOFError()},
      {"inside the deflate data", Encode(Head(good, trailer / 2)), UnexpectedEOFError()},
      {"deflate data without trailer", Encode(Head(good, trailer)), UnexpectedEOFError()},
      {"inside the trailer", Encode(Head(good, trailer + 5)), UnexpectedEOFError()},
      {"fewer than 10 bytes after a member", Encode(Cat(good, Bytes(9, 0))), UnexpectedEOFError()},
      {"start of a second member only", Encode(Cat(good, Head(good, 9))), UnexpectedEOFError()},
      {"10 bytes after a member", Encode(Cat(good, Bytes(10, 0))), CorruptError("gzip: invalid header")},
      {"garbage after a member", Encode(Cat(good, Random(100, 4))), CorruptError("gzip: invalid header")},
      {"bad magic", Encode(Cat(Of("\x1f\x8c"), Head(kPlainHeader, 10))), CorruptError("gzip: invalid header")},
      {"method not deflate", Encode(Bytes{0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 0xff, 3, 0}),
       CorruptError("gzip: invalid header")},
      {"reserved flag", Encode(Bytes{0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 0xff, 3, 0}),
       CorruptError("gzip: invalid header")},
      {"CRC-32 mismatch", Encode(bad_crc), CorruptError("gzip: invalid checksum")},
      {"length mismatch", Encode(bad_size), CorruptError("gzip: invalid checksum")},
      {"reserved block type", Encode(bad_block), CorruptError("flate: corrupt input before offset 11")},
      // A distance code of lengths 3 and 1, incomplete, in the block of a
      // member of 3000 zero bytes; offset at the end of the code lengths.
      {"incomplete distance code", "H4sIAAAAAAAA/+3BMQEAAADCoPVPbQ0PpAAAgHcDDVuG2rgLAAA=",
       CorruptError("flate: corrupt input before offset 25")},
      // Offsets count characters with line breaks dropped.
      {"illegal character", "\nH4sI\r\nA!AA\n", CorruptError("illegal base64 data at input byte 5")},
      {"padding in the middle", "H4sI=AAA", CorruptError("illegal base64 data at input byte 4")},
      {"lone padding", "H4sIA===", CorruptError("illegal base64 data at input byte 5")},
      {"data after padding", Lines(Base64(Head(good, 10)) + "AAAA"),
       CorruptError("illegal base64 data at input byte 16")},
      {"one pad then data", "QQ=A", CorruptError("illegal base64 data at input byte 3")},
      {"nonzero bits before ==", "QR==", CorruptError("illegal base64 data at input byte 1")},
      {"nonzero bits before =", "QUJ=", CorruptError("illegal base64 data at input byte 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFails(c.text, c.want);
  }
}

TEST(DecodeContent, ReportsTheFirstErrorInStreamOrder) {
  const Bytes good = Member(Random(3000, 5));
  Bytes bad_block = kPlainHeader;
  bad_block.push_back(0x07);
  bad_block.resize(30, 0);
  // Damaged deflate data ahead of a bad character: the deflate error wins.
  ExpectFails(Base64(bad_block) + "!AAA", CorruptError("flate: corrupt input before offset 11"));
  // A bad character inside the deflate data stops the stream there.
  std::string text = Base64(good);
  text[2000] = '*';
  ExpectFails(text, CorruptError("illegal base64 data at input byte 2000"));
  // A bad character after a complete member.
  ExpectFails(Base64(good) + "\n*",
              CorruptError("illegal base64 data at input byte " +
                           std::to_string(Base64(good).size())));
}

TEST(DecodeContent, MemberCannotReachBackIntoThePreviousOne) {
  // The second member's deflate data refers to bytes of the first through a
  // preset dictionary; each member starts with an empty window.
  const Bytes a = Compressible(20000);
  const Bytes b = Cat(Head(a, 5000), Of("!"));
  Bytes second = Cat(kPlainHeader, Deflate(b, 9, a));
  PutLE32(second, Crc(b));
  PutLE32(second, static_cast<std::uint32_t>(b.size()));
  Result<Buffer> got = DecodeContent(Encode(Cat(Member(a), second)));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err->IsCorrupt()) << got.err->Text();
  EXPECT_EQ(got.err->Text().rfind("flate: corrupt input before offset ", 0), 0u)
      << got.err->Text();
}

TEST(DecodeContent, LyingLengthTrailerOnlyFailsTheChecksum) {
  // A length trailer far beyond what the input could produce must not be
  // trusted for sizing, and one that is too small must not cut the output.
  const Bytes content = Compressible(200000);
  for (std::uint32_t lie : {0u, 1u, 0xffffffffu, 199999u, 200001u}) {
    Bytes m = Member(content);
    m.resize(m.size() - 4);
    PutLE32(m, lie);
    ExpectFails(Encode(m), CorruptError("gzip: invalid checksum"));
  }
}


// Into the room RoomFor asks for, a text decodes in the room: large ones
// as well as small ones, one member or several, through a chunk source or
// not, with long lines or short. The room a record undersold still gives
// the right bytes, from a buffer of their own.
TEST(DecodeContentInto, PlacesTheBytesInTheRoomItAskedFor) {
  const Bytes random = Random(3 << 20, 7);
  const Bytes text = Compressible(3 << 20);
  // A head that compresses well ahead of a stored tail.
  const Bytes mixed = Cat(Compressible(1 << 20), Random(2 << 20, 8));
  struct Case {
    const char* name;
    std::vector<Bytes> members;
    std::size_t width = 80;  // of the text's lines
  };
  const Case cases[] = {
      {"empty", {Bytes{}}},
      {"small", {Of("hello, store\n")}},
      {"large incompressible", {random}},
      {"large compressible", {text}},
      {"compressible head, stored tail", {mixed}},
      // Line breaks a fifth of the text.
      {"short lines", {mixed}, 4},
      {"three members", {text, random, Of("tail")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want, binary;
    for (const Bytes& m : c.members) {
      want = Cat(want, m);
      binary = Cat(binary, Member(m));
    }
    const std::string encoded = Lines(Base64(binary), c.width);
    const std::vector<std::string_view> chunks = Cuts(encoded).front();
    const auto size = static_cast<std::int64_t>(want.size());
    for (bool viaSource : {false, true}) {
      SCOPED_TRACE(viaSource ? "through a source" : "in memory");
      CopyingSource source;
      std::vector<std::uint8_t> room(RoomFor(chunks, size));
      const std::uint64_t slow = content_internal::SlowDecodes();
      Result<PlacedContent> got =
          DecodeContentInto(chunks, room, viaSource ? &source : nullptr, Reused());
      ASSERT_TRUE(got.ok()) << got.err->Text();
      EXPECT_TRUE(got.value.inRoom);
      ASSERT_EQ(got.value.size, want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), room.begin()));
      EXPECT_EQ(content_internal::SlowDecodes(), slow);
      if (viaSource) {
        EXPECT_GT(source.loads, 0);
      }

      // A record that says half the size.
      Result<Buffer> undersold = DecodeIntoRoom(chunks, size / 2);
      ASSERT_TRUE(undersold.ok()) << undersold.err->Text();
      ASSERT_EQ(undersold.value.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), undersold.value.data()));
    }
  }
}

// RoomFor asks for what the record says, and never for more than the text
// could decode to however large the record's size.
TEST(DecodeContentInto, RoomForBoundsTheRecordsSize) {
  const std::string small = Encode(Member(Of("abc")));
  const std::string large = Encode(Member(Random(2 << 20, 9)));
  const std::vector<std::string_view> one = {small};
  const std::vector<std::string_view> big = {large};
  EXPECT_EQ(RoomFor(one, 3), 3u);
  EXPECT_EQ(RoomFor(one, -5), 0u);
  EXPECT_LE(RoomFor(one, std::int64_t{1} << 50), small.size() * 1032);
  EXPECT_EQ(RoomFor(big, 2 << 20), std::size_t{2} << 20);
}

// The sink's first error stops the pieces: no piece after it, and it is
// what DecodeContentPieces returns.
TEST(DecodeContentPieces, StopsAtTheSinksError) {
  const std::string text = Encode(Member(Random(1000, 5)));
  const std::vector<std::string_view> chunks = {text};
  const Error full("write /x: No space left on device");
  int calls = 0;
  const base::Status err = DecodeContentPieces(
      chunks, 64, nullptr, [&](std::span<const std::uint8_t>) -> base::Status {
        return ++calls == 2 ? base::Status(full) : std::nullopt;
      });
  EXPECT_EQ(err, full);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace codecs
