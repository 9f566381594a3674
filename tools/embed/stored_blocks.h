// Rewriting a deflate stream so that blocks whose Huffman coding hardly
// pays are stored instead.
//
// A compressor chooses each block's coding by size alone. On data that is
// already compressed (archives, images) it often picks Huffman blocks that
// are one or two percent smaller than storing the bytes, yet an inflater
// decodes such a block one literal at a time, ten to twenty times slower
// than it copies a stored block. Since a block's coding affects nothing but
// the block itself (later matches refer to decoded bytes, whatever coded
// them), any block can be replaced by stored blocks of the same bytes and the
// stream still decodes to the same output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

// One block of a raw deflate stream.
struct DeflateBlock {
  std::uint64_t begin_bit = 0;  // bit offset of the block header in the stream
  std::uint64_t end_bit = 0;    // bit offset just after the block
  std::size_t out_begin = 0;    // offset of the block's first decoded byte
  std::size_t out_size = 0;     // number of bytes the block decodes to
  int type = 0;                 // BTYPE: 0 stored, 1 fixed, 2 dynamic Huffman
};

// The blocks of the raw deflate stream `deflate`, which decodes to exactly
// `decoded`, in stream order. Returns an empty list when the stream does not
// decode to `decoded` (or has data after its final block); the caller passes
// a stream it made itself, so that means a fault in the compressor.
std::vector<DeflateBlock> ListBlocks(std::span<const std::uint8_t> deflate,
                                     std::span<const std::uint8_t> decoded);

// A Huffman block is stored instead when it saves less than 1/kStoreBelow of
// the stored size. On the shipped payload (18 MB, mostly already-compressed
// archives) libdeflate's Huffman blocks of compressed data save 0.1 to 2.4%,
// the others 20% or more: at 1/32 all of the former are stored, 2.7 MB, for
// 27 KB (0.16%) more deflate data, and ISA-L inflates the payload in about
// 6 ms instead of 14.
inline constexpr std::uint64_t kStoreBelow = 32;

// The raw deflate stream `deflate`, which decodes to `decoded`, with each
// Huffman block whose coded size is not at least 1/kStoreBelow smaller than
// its stored size (header and length words included) replaced by stored
// blocks of the same bytes. Kept Huffman blocks are copied bit for bit;
// stored blocks are written afresh (their padding depends on where they
// start); only the last block is marked final. Deterministic. Returns
// `deflate` unchanged when ListBlocks finds no blocks. The result begins
// with `prefix` (a gzip header, say) and has room for `room` more bytes (a
// trailer), so that neither costs another copy of the stream.
std::string StoreIncompressible(std::span<const std::uint8_t> deflate,
                                std::span<const std::uint8_t> decoded,
                                std::string_view prefix = {}, std::size_t room = 0);

}  // namespace embed
