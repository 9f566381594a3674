// codecs/: turning a record's text back into the file's bytes. Strict
// base64 over chunked text (base64.h, with x86-64 and NEON loops chosen
// by the processor, cpu.h) and gzip/deflate decoding (this header) into
// buffers of a size known in advance (buffer.h). It knows nothing of
// files on disk or of the tree; it may include base/, records/ (the
// text's line length) and system/ (memory hints, where a chunk's
// characters are read from).
//
// The content decoder: the text held in a record's Compressed field back to
// the file's bytes.
//
// The text is base64 (standard alphabet, "=" padding) of one or more gzip
// members, broken into lines. Every "\r" and "\n" is dropped before
// decoding; line length carries no meaning. The members are inflated one
// after the other and their contents concatenated; each member's CRC-32 and
// length trailer is checked. Any RFC 1952 member header is accepted (FTEXT,
// FEXTRA, FNAME, FCOMMENT, FHCRC). Anything after the last member that does
// not form another member is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "codecs/base64.h"
#include "codecs/buffer.h"

namespace codecs {

// A gzip member's framing (RFC 1952): its fixed header (ID1 ID2 CM FLG
// MTIME XFL OS, the optional fields after it) and its trailer (the CRC-32
// and the length of the content, modulo 2^32, little-endian).
inline constexpr std::size_t kGzipHeaderSize = 10;
inline constexpr std::size_t kGzipTrailerSize = 8;

// The little-endian 32-bit number in the four bytes at `p`.
inline std::uint32_t ReadLE32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What decoding reuses from one text to the next: the fast way's binary
// stream, its inflater, the slow way's chunk. It starts empty, holding
// nothing; each part is allocated when a decoding first needs it (which
// may throw std::bad_alloc) and kept until the scratch is destroyed. The
// caller owns it, so that nothing is left for a thread's exit to free: no
// thread-local object with a destructor, whose registration may fail and
// abort when memory runs out. One decoding at a time may use a scratch;
// which scratch is used changes nothing in any result.
class ContentScratch {
 public:
  ContentScratch() noexcept;
  ~ContentScratch();
  ContentScratch(const ContentScratch&) = delete;
  ContentScratch& operator=(const ContentScratch&) = delete;

  // The parts, allocated when first asked for (content_scratch.h).
  struct Parts;
  Parts& parts();

 private:
  std::unique_ptr<Parts> parts_;
};

// Decodes `text`. On success returns exactly the decoded bytes. On failure
// returns no bytes and an Error whose text is one of the following; the
// first is of kind kEOF, the second of kind kUnexpectedEOF and the other
// four of kind kCorrupt:
//   "EOF"                  the text is empty or holds only line breaks
//   "unexpected EOF"       the text ends inside a header, the deflate data or
//                          a trailer, or the base64 text (line breaks
//                          dropped) is not a multiple of four characters
//   "illegal base64 data at input byte N"
//                          a character outside the alphabet (other than
//                          "\r", "\n"), or data after the "=" padding; N
//                          counts characters of the text with line breaks
//                          dropped, from 0
//   "gzip: invalid header" a member that does not begin 1f 8b 08, or ten or
//                          more bytes after a member that do not begin
//                          another one
//   "flate: corrupt input before offset N"
//                          damaged deflate data; N counts decoded (binary)
//                          bytes from the start of the gzip stream
//   "gzip: invalid checksum"
//                          a CRC-32 or length trailer that does not match
// When several things are wrong, the first one met reading the text from
// its start is reported: bytes decoded ahead of a bad character are
// inflated first, and a text cut short by a base64 error reports that error
// rather than "unexpected EOF". The base64 is strict (see base64.h): "=" only
// as final padding, and the bits the padding leaves unused must be zero.
// A length trailer is used to size the result, never trusted beyond what
// the text could hold.
// Some leniency comes from the inflater (libdeflate), where zlib would
// refuse: a dynamic block's code that is incomplete yet holds no codeword
// or a single one of length 1 (either one-bit codeword then stands for that
// symbol), the reserved length symbols 286 and 287 (taken as 258) and
// distance codes 30 and 31, and more than 286 length or 30 distance codes
// declared. Other incomplete codes are damage. Every member's CRC-32 and
// length are checked all the same, so the bytes are the right ones.
base::Result<Buffer> DecodeContent(std::string_view text);

// Decodes the text made of `chunks` one after the other (a record's
// Compressed) exactly as DecodeContent decodes their concatenation: the
// same bytes or the same error, with offsets counted in the whole text. A
// boundary may fall anywhere, even inside a base64 quantum; no chunk, or
// only empty ones, is an empty text ("EOF").
base::Result<Buffer> DecodeContent(std::span<const std::string_view> chunks);

// The same, reusing `scratch` (the two above use one of their own).
base::Result<Buffer> DecodeContent(std::span<const std::string_view> chunks,
                                   ContentScratch& scratch);

// Where DecodeContentInto left a text's bytes.
struct PlacedContent {
  // True: the bytes are the first `size` bytes of the room that was given.
  // False: they are `own`, and `size` is own.size().
  bool inRoom = false;
  std::size_t size = 0;
  Buffer own;
};

// How much room DecodeContentInto wants for `chunks`, whose record says
// they decode to `size` bytes: the size, a negative one counted as 0, and
// no more than the text could decode to.
std::size_t RoomFor(std::span<const std::string_view> chunks,
                    std::int64_t size);

// Decodes `chunks` exactly as DecodeContent decodes them: the same bytes
// or the same error (no bytes then). The bytes are placed at the start of
// `room` (the caller's, not kept) when they fit there, else returned in a
// buffer of their own; RoomFor(chunks, size) says what room to give for a
// record that says the text decodes to `size` bytes. The room is only
// written, never read, and must not overlap `chunks`: what lies past the
// bytes placed, and all of it when they were not, is unspecified
// afterwards. Chunks are read through `source` when it is given (see
// Base64Decoder), which changes nothing in the result. A text too long for
// its room (a record that undersold it), or one that fails, is decoded
// again the way DecodeContent decodes it. What is reused from text to text
// is kept in `scratch`.
base::Result<PlacedContent> DecodeContentInto(
    std::span<const std::string_view> chunks, std::span<std::uint8_t> room,
    sys::ChunkSource* source, ContentScratch& scratch);

// Takes decoded bytes in order, a piece at a time; an error stops the
// decoding that feeds it.
using ContentSink = std::function<base::Status(std::span<const std::uint8_t>)>;

// Decodes `chunks` with zlib, streaming, handing the bytes to `sink` in
// order in pieces of `piece` bytes (the last one shorter; none for empty
// content), and holds no more than one piece of output whatever the
// content's size. Returns the error DecodeContent gives for the same text,
// or the sink's first error, which stops it; bytes handed over before an
// error stand (a member's bytes are handed over before its trailer is
// checked). Unlike DecodeContent it has no fast way, so the leniencies of
// libdeflate listed above are refused here as zlib refuses them. Chunks
// are read through `source` when given. Everything it allocates is its
// own and freed before it returns; running out of memory throws
// std::bad_alloc.
base::Status DecodeContentPieces(std::span<const std::string_view> chunks,
                                 std::size_t piece, sys::ChunkSource* source,
                                 const ContentSink& sink);

namespace content_internal {
// How many texts this thread has decoded the slow way (inflate_stream.h): the
// tests check that a text that decodes never needs it.
std::uint64_t SlowDecodes();
}  // namespace content_internal

}  // namespace codecs
