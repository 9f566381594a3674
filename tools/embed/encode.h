// The content encoding of a file record: bytes to the text held in its
// Compressed field.
//
// The bytes become one gzip member whose ten header bytes are always
// 1f 8b 08 00 00 00 00 00 00 ff (deflate, no flags, no time, no extra flags,
// operating system "unknown"), followed by raw deflate data and the CRC-32
// and length trailer, both little-endian. The member is base64-encoded
// (standard alphabet, "=" padding) and cut into lines of 80 characters; the
// text is "\n" followed by every line, each ended by "\n". Every encoding
// therefore begins "\nH4sIAAAAAAAA/".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace embed {

// libdeflate's levels run from 0 (stored) to 12 (slowest, smallest).
inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 12;
// The level the generator uses unless told otherwise. On the shipped tree
// (18 MB, mostly already-compressed data) levels 10 to 12 switch to
// near-optimal parsing: about twice the time of level 9 for 0.2 to 0.3% less
// text, which would make the generator slower than tar -czf of the same
// tree. Level 6 is faster still but leaves the runtime executable about 1%
// larger.
inline constexpr int kDefaultLevel = 9;

// Characters per base64 line.
inline constexpr std::size_t kLineLength = 80;

// The gzip member for `bytes`, compressed at `level` (kMinLevel..kMaxLevel;
// values outside are clamped), in one deflate stream in which every block
// that Huffman coding shrinks by less than 1/kStoreBelow is stored instead
// (see stored_blocks.h). Deterministic: the same bytes and level give the
// same member. Never fails; an empty input gives a valid member.
std::string GzipMember(std::span<const std::uint8_t> bytes, int level);

// `data` in base64 with "=" padding, in lines of kLineLength characters,
// laid out as "\n" + each line + "\n". Empty data gives "\n".
std::string Base64Lines(std::span<const std::uint8_t> data);

// Base64Lines(GzipMember(bytes, level)).
std::string EncodeContent(std::span<const std::uint8_t> bytes, int level);

}  // namespace embed
