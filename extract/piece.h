// Decoding a file's text a member at a time, for the launcher's pipeline.
//
// A file of several gzip members carries an index (DirFile::Members) that
// says where each member's text begins and where its bytes go. With it a
// thread can decode any member on its own, into buffers of a fixed size
// that it reuses from piece to piece. A piece is accepted only when it is
// exactly what reading the text from its start would give at that place:
// its text decodes as whole base64 quanta, its member has the fixed
// ten-byte header, ends exactly where the next member begins (the last
// one exactly where the text ends), and its CRC-32 and length trailer
// match. Anything else is refused, and the caller decodes the whole file
// from its start with the sequential decoder (content.h), which gives the
// bytes or the exact error. A piece decoder therefore never accepts a text
// that the sequential decoder refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "records/records.h"

struct libdeflate_decompressor;

namespace extract {

// The fixed buffers a PieceDecoder works in, for members that decode to at
// most `piece` bytes.
struct PieceRoom {
  std::span<char> text;            // a member's text, line breaks included
  std::span<std::uint8_t> binary;  // its gzip member
  std::span<std::uint8_t> out;     // its decoded bytes
};

// How many bytes the buffers of a PieceRoom for `piece` take in all.
std::size_t PieceRoomBytes(std::size_t piece);

// Cuts `memory` (at least PieceRoomBytes(piece) bytes, the caller's) into a
// PieceRoom for `piece`.
PieceRoom CutPieceRoom(std::span<std::uint8_t> memory, std::size_t piece);

// How a file is decoded.
struct PiecePlan {
  // The number of pieces: its members when it carries an index, else 1
  // (the whole text, as one member). 0: the text is decoded as a stream
  // instead (it carries no index and is too large for the room).
  std::size_t count = 0;
  // Where each chunk of the text begins in it, for an indexed file; empty
  // otherwise.
  std::vector<std::uint64_t> chunkStarts;
};

// How the file `rec` is decoded with a room for `piece`-byte members.
PiecePlan PlanPieces(const records::DirFile& rec, std::size_t piece);

// A piece's decoded bytes and where in the file they go.
struct DecodedPiece {
  std::uint64_t fileAt = 0;
  std::span<const std::uint8_t> bytes;  // in the decoder's room
};

// Decodes pieces into the room it is given (not owned; must outlive it).
// One per thread. Movable, not copyable.
class PieceDecoder {
 public:
  explicit PieceDecoder(PieceRoom room);
  ~PieceDecoder();
  PieceDecoder(PieceDecoder&& other) noexcept;
  PieceDecoder& operator=(PieceDecoder&& other) noexcept;
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;

  // Decodes piece `k` of the file `rec`, planned as `plan`: its bytes,
  // valid until the next call; nullopt when the piece is refused (see
  // above), which says nothing of why. The text is read with
  // ExeTextReader::Copy. Allocates nothing but the inflater, on its first
  // call; nullopt also when that allocation fails.
  std::optional<DecodedPiece> Decode(const records::DirFile& rec, const PiecePlan& plan,
                                     std::size_t k);

 private:
  // Copies the text from `begin` to `end` into room_.text; false when it
  // does not fit.
  bool CopyText(const records::DirFile& rec, const PiecePlan& plan, std::uint64_t begin,
                std::uint64_t end, std::size_t* size);
  // Checks the member in `member` and inflates it into room_.out; its
  // decoded length must be `want`.
  bool Inflate(std::span<const std::uint8_t> member, std::uint64_t want);

  PieceRoom room_;
  libdeflate_decompressor* inflater_ = nullptr;
};

}  // namespace extract
