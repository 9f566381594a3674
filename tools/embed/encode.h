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
//
// A file longer than a block (kDefaultMaxBlock, or the generator's
// --max-block) is one such member per block, and its text is that of the
// members one after the other, encoded as one byte string.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "tools/embed/command.h"

namespace embed {

// The levels, kMinLevel to kMaxLevel, are command.h's. The level the generator uses unless told otherwise. On the shipped tree
// (18 MB, mostly already-compressed data) levels 10 to 12 switch to
// near-optimal parsing: about twice the time of level 9 for 0.2 to 0.3% less
// text, which would make the generator slower than tar -czf of the same
// tree. Level 6 is faster still but leaves the runtime executable about 1%
// larger.
inline constexpr int kDefaultLevel = 9;

// Characters per base64 line: the format's line length.
inline constexpr std::size_t kLineLength = records::kTextLineLength;

// The most bytes of a file compressed at once: a longer file becomes one
// gzip member per block, one after the other, so that the generator holds
// no more than a block of any file unencoded (and about three while it is
// compressed: the bytes, libdeflate's stream, the rewritten member). The
// default is the launcher's piece (records::kPieceBytes): it decodes and
// writes a file a member at a time, and with the member index (see
// records/records.h) it can begin at any of them. Each member starts with
// an empty dictionary and adds its header and trailer; against blocks of
// 32 MiB the texts grew by 0.013% on the shipped tree and 0.23% on a
// 200 MB tree of random data and text (see doc/performance.md, "The size
// of the text").
inline constexpr std::size_t kDefaultMaxBlock = records::kPieceBytes;

// The gzip member for `bytes`, compressed at `level` (kMinLevel..kMaxLevel;
// values outside are clamped), in one deflate stream in which every block
// that Huffman coding shrinks by less than 1/kStoreBelow is stored instead
// (see stored_blocks.h). Deterministic: the same bytes and level give the
// same member. Never fails; an empty input gives a valid member.
std::string GzipMember(std::span<const std::uint8_t> bytes, int level);

// `data` in base64 with "=" padding, in lines of kLineLength characters,
// laid out as "\n" + each line + "\n". Empty data gives "\n".
std::string Base64Lines(std::span<const std::uint8_t> data);

// The length of Base64Lines of `n` bytes, worked out without making it.
std::size_t Base64LinesSize(std::size_t n);

// The offset in Base64Lines of any data, of the first character of the
// base64 quantum that holds byte `at` of the data (or would, for `at` at or
// past its end): the quantum's characters counted, "\n" first and a line
// break after each full line before it. Worked out from the text's fixed
// layout, without making the text.
std::size_t Base64LinesOffset(std::size_t at);

// Base64Lines of the concatenation of some pieces, made a little at a time,
// so that neither the concatenation nor the whole text need ever be held.
// Each piece is asked for only when the text reaches it, and let go as soon
// as its last byte is encoded: no more than one piece is held at a time.
class Base64LinesWriter {
 public:
  // Piece `i` (from 0, each asked for once, in order); an error stops the
  // text and is handed back by Append as it is.
  using Loader = std::function<base::Result<std::string>(std::size_t i)>;

  // The text of `count` pieces, each made by `load` when it is reached.
  Base64LinesWriter(std::size_t count, Loader load);
  // The text of `pieces`, which the writer owns.
  explicit Base64LinesWriter(std::vector<std::string> pieces);

  // Appends the next `n` characters of the text to `out`, or as many as are
  // left. The characters appended over all calls are exactly
  // Base64Lines(concatenation of the pieces). Fails with the loader's error
  // (what was appended before it stays); the writer is then of no more use.
  base::Status Append(std::string& out, std::size_t n);

 private:
  // Makes sure the current piece is held and not read to its end, skipping
  // empty pieces; piece_ == count_ at the end of the pieces.
  base::Status Load();
  // Lets the current piece go once read to its end and moves to the next.
  void Advance();
  // Makes the next line ("\n" first, then a line and its "\n") into
  // line_; false at the end of the text.
  base::Result<bool> NextLine();

  std::size_t count_;
  Loader load_;
  std::string current_;  // piece piece_, when loaded_
  bool loaded_ = false;
  std::size_t piece_ = 0;  // the piece being read
  std::size_t offset_ = 0;  // the next byte of it
  bool started_ = false;
  std::string line_;
  std::size_t linePos_ = 0;  // the next character of line_ to hand out
};

// Base64Lines(GzipMember(bytes, level)).
std::string EncodeContent(std::span<const std::uint8_t> bytes, int level);

}  // namespace embed
