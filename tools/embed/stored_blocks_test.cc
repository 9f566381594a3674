#include "tools/embed/stored_blocks.h"

#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/content.h"
#include "tools/embed/encode.h"

namespace embed {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Kinds of data, each 200000 bytes, by what libdeflate at level 9 makes of
// them: text it shrinks a lot; random bytes it stores; random bytes with
// one value four times as frequent, which it codes with Huffman codes for
// 1 to 3% less than storing them (already-compressed data looks like that).
enum class Kind { kText, kRandom, kSkewed };
constexpr std::size_t kRegion = 200000;

void Append(Bytes& b, Kind kind, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < kRegion; ++i) {
    switch (kind) {
      case Kind::kText:
        b.push_back(static_cast<std::uint8_t>("kestrel larkspur brenmoor "[rng() % 26]));
        break;
      case Kind::kRandom:
        b.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case Kind::kSkewed:
        b.push_back(rng() % 16 == 0 ? 0 : static_cast<std::uint8_t>(rng()));
        break;
    }
  }
}

Bytes Deflate(const Bytes& in) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kDefaultLevel);
  Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

Bytes AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// The kind of the region holding most of the block's bytes.
Kind KindAt(const std::vector<Kind>& kinds, const DeflateBlock& b) {
  return kinds[(b.out_begin + b.out_size / 2) / kRegion];
}

// Regions of each kind in an order that puts kept Huffman blocks at every
// bit offset after stored runs: after rewriting, every block of a skewed or
// random region is stored, every block of a text region is still Huffman
// coded and copied bit for bit, and zlib (which ListBlocks runs) decodes the
// stream to the same bytes.
TEST(StoreIncompressibleTest, StoresOnlyTheBlocksHuffmanBarelyShrinks) {
  const std::vector<Kind> kinds = {Kind::kSkewed, Kind::kText, Kind::kSkewed, Kind::kRandom,
                                   Kind::kText,   Kind::kSkewed, Kind::kText};
  Bytes in;
  for (std::size_t i = 0; i < kinds.size(); ++i) Append(in, kinds[i], static_cast<unsigned>(i));
  const Bytes deflate = Deflate(in);

  // libdeflate itself codes the skewed regions with Huffman codes.
  std::size_t huffman_skewed = 0;
  for (const DeflateBlock& b : ListBlocks(deflate, in)) {
    if (KindAt(kinds, b) == Kind::kSkewed && b.type != 0) huffman_skewed += b.out_size;
  }
  ASSERT_GT(huffman_skewed, 2 * kRegion);

  const Bytes rewritten = AsBytes(StoreIncompressible(deflate, in));
  const std::vector<DeflateBlock> blocks = ListBlocks(rewritten, in);
  ASSERT_FALSE(blocks.empty()) << "the rewritten stream does not decode to the input";
  std::size_t covered = 0;
  for (const DeflateBlock& b : blocks) {
    EXPECT_EQ(b.out_begin, covered);
    covered += b.out_size;
    if (b.out_size == 0) continue;
    if (KindAt(kinds, b) == Kind::kText) {
      EXPECT_NE(b.type, 0) << "text at " << b.out_begin << " stored";
    } else {
      EXPECT_EQ(b.type, 0) << "random bytes at " << b.out_begin << " Huffman coded";
      EXPECT_LE(b.out_size, 65535u);
    }
  }
  EXPECT_EQ(covered, in.size());
  // Storing costs a little: at most 1/32 of the stored regions.
  EXPECT_LE(rewritten.size(), deflate.size() + 4 * kRegion / 32);

  // The whole encoding reads back through the store's decoder, and is the
  // same on every run.
  const std::string text = EncodeContent(in, kDefaultLevel);
  auto got = codecs::DecodeContent(text);
  ASSERT_FALSE(got.err) << got.err->Text();
  EXPECT_EQ(Bytes(got.value.data(), got.value.data() + got.value.size()), in);
  EXPECT_EQ(EncodeContent(in, kDefaultLevel), text);
}

// Stored blocks after a Huffman block that ends at each bit offset, and a
// final block of each kind: the rewritten stream decodes to the input.
TEST(StoreIncompressibleTest, RoundTripsAtEveryAlignment) {
  for (unsigned seed = 0; seed < 16; ++seed) {
    for (Kind last : {Kind::kText, Kind::kSkewed}) {
      Bytes in;
      Append(in, Kind::kText, seed);
      in.resize(kRegion / 4 + seed * 7);  // text of varying length, so varying end bits
      Append(in, Kind::kSkewed, seed + 100);
      Append(in, last, seed + 200);
      const Bytes rewritten = AsBytes(StoreIncompressible(Deflate(in), in));
      EXPECT_FALSE(ListBlocks(rewritten, in).empty()) << "seed " << seed;
    }
  }
}

// A stream that does not decode to the given bytes has no blocks, and is
// left as it is.
TEST(StoreIncompressibleTest, StreamThatDoesNotMatchIsLeftAlone) {
  Bytes in;
  Append(in, Kind::kSkewed, 1);
  Append(in, Kind::kRandom, 2);  // longer than the window ListBlocks decodes into
  const Bytes deflate = Deflate(in);
  ASSERT_FALSE(ListBlocks(deflate, in).empty());
  // One byte differs: early, past the first window, the last.
  for (std::size_t at : {std::size_t{1000}, std::size_t{300000}, in.size() - 1}) {
    Bytes other = in;
    other[at] ^= 1;
    EXPECT_TRUE(ListBlocks(deflate, other).empty()) << at;
    EXPECT_EQ(AsBytes(StoreIncompressible(deflate, other)), deflate) << at;
  }
  Bytes truncated(deflate.begin(), deflate.end() - 10);
  EXPECT_TRUE(ListBlocks(truncated, in).empty());
  EXPECT_TRUE(ListBlocks(deflate, Bytes(in.begin(), in.end() - 1)).empty());
}

}  // namespace
}  // namespace embed
