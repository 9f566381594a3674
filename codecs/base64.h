// A streaming, strict base64 decoder (RFC 4648 section 4: standard
// alphabet, "=" padding required) that skips line breaks.
//
// The text is read as if every "\r" and "\n" had been removed first; all
// offsets below count characters of that text ("clean" offsets), from 0.
// The decoder rejects, at the offset of the offending character:
//   - a character outside the alphabet that is not "\r", "\n" or "=";
//   - "=" anywhere but the third or fourth character of a quantum, or a
//     third-position "=" not followed by a second "=";
//   - any character after a quantum that ends in padding;
//   - a last character before the padding whose unused low bits are not
//     zero (so every accepted text is the one canonical encoding of its
//     bytes); the offset is that character's.
// A text whose length is not a multiple of four ends with "unexpected EOF"
// unless an error above comes first. Errors are reported in text order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "records/records.h"
#include "system/chunk_source.h"

namespace codecs {

// The standard alphabet: the character for each sextet value 0 to 63.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace base64_internal {

// How far a bulk run got: characters of the text consumed, of them the
// ones that were not line breaks, and bytes written.
struct Run {
  std::size_t in = 0;
  std::size_t clean = 0;
  std::size_t out = 0;
};

// The bulk loop. Starting at a quantum boundary, decodes whole quanta of
// alphabet characters from `text` into `out` (at most `room` bytes, 3 per
// quantum) and skips the line breaks that fall between quanta. Stops
// before anything else (a quantum holding a line break, "=" or a character
// outside the alphabet, fewer than 4 characters left, or less than 3 bytes
// of room), leaving it to the caller's character-at-a-time path, so every
// variant consumes exactly what that path would have accepted.
Run DecodeRunScalar(const char* text, std::size_t n, std::uint8_t* out,
                    std::size_t room);

// For the vector variants. Whether a whole line of the generator's layout,
// kTextLineLength characters and "\n", lies ahead of r.in, with at least
// `stores` bytes of room after r.out (what a step decoding it writes).
inline bool LineAhead(const char* text, std::size_t n, std::size_t room, const Run& r,
                      std::size_t stores) {
  return n - r.in > records::kTextLineLength && room - r.out >= stores &&
         text[r.in + records::kTextLineLength] == '\n';
}
// Adds such a line, decoded, to `r`.
inline void PassLine(Run& r) {
  r.in += records::kTextLineLength + 1;
  r.clean += records::kTextLineLength;
  r.out += records::kTextLineLength / 4 * 3;
}
// Adds to `r` what DecodeRunScalar takes from what follows it.
void AddScalarTail(const char* text, std::size_t n, std::uint8_t* out, std::size_t room,
                   Run& r);
#if defined(__x86_64__)
Run DecodeRunSsse3(const char* text, std::size_t n, std::uint8_t* out,
                   std::size_t room);
Run DecodeRunAvx2(const char* text, std::size_t n, std::uint8_t* out,
                  std::size_t room);
Run DecodeRunAvx512Vbmi(const char* text, std::size_t n, std::uint8_t* out,
                        std::size_t room);
#endif
#if defined(__aarch64__)
Run DecodeRunNeon(const char* text, std::size_t n, std::uint8_t* out,
                  std::size_t room);
#endif

}  // namespace base64_internal

// The instruction sets the decoder's bulk loop can use. Every one gives the
// same bytes and the same errors for any text. The x86-64 ones are chosen
// at run time; NEON is part of every AArch64 processor.
enum class Base64Isa { kScalar, kSsse3, kAvx2, kAvx512Vbmi, kNeon };

// Whether this build and the running processor can use `isa`.
bool Base64IsaSupported(Base64Isa isa);
// The fastest supported one.
Base64Isa Base64BestIsa();
// Every instruction set this build has a bulk loop for, supported by the
// running processor or not: kScalar first, then the others slowest first.
std::span<const Base64Isa> Base64BuiltIsas();
// How messages name `isa`: "scalar", "SSSE3", "AVX2", "AVX-512 VBMI" or
// "NEON".
std::string_view Base64IsaName(Base64Isa isa);

class Base64Decoder {
 public:
  // `text` must outlive the decoder. `isa` must be supported.
  explicit Base64Decoder(std::string_view text,
                         Base64Isa isa = Base64BestIsa());
  // The text made of `chunks` one after the other, decoded exactly as their
  // concatenation would be (same bytes, same errors, same offsets); a
  // boundary may fall anywhere. The span and the chunks must outlive the
  // decoder.
  explicit Base64Decoder(std::span<const std::string_view> chunks,
                         Base64Isa isa = Base64BestIsa());
  // As above, each chunk's characters taken from `source` (not owned; must
  // outlive the decoder, and be used by nothing else meanwhile) when the
  // decoder moves on to it. The same bytes, errors and offsets.
  Base64Decoder(std::span<const std::string_view> chunks, sys::ChunkSource* source,
                Base64Isa isa = Base64BestIsa());

  // Decodes the next bytes into `out`, which must hold at least 3 bytes,
  // and returns how many were written. Returns 0 only when the text is
  // used up or an error stopped decoding; err() then tells which. The bytes
  // decoded before an error are handed out first, so a caller sees every
  // byte that precedes the damage. How many bytes a call yields depends
  // only on the text and out.size().
  std::size_t Read(std::span<std::uint8_t> out);

  // After Read returned 0: nullopt when the text ended cleanly, else
  // "illegal base64 data at input byte N" (kind kCorrupt) or "unexpected
  // EOF" (kind kUnexpectedEOF).
  const base::Status& err() const { return err_; }

  // Characters of the clean text consumed so far.
  std::uint64_t clean_offset() const { return clean_; }

 private:
  // Handles one character the fast path would not take; returns the number
  // of bytes written to `out` (0 to 3), or sets failed_.
  std::size_t Slow(char c, std::uint8_t* out);
  void Fail(std::uint64_t offset);
  base64_internal::Run RunBulk(const char* text, std::size_t n,
                               std::uint8_t* out, std::size_t room) const;

  // Moves on to the next non-empty chunk, or to the next piece of one that
  // the source gives in pieces; false when none is left.
  bool NextChunk();

  std::string_view text_;     // the chunk being read
  std::span<const std::string_view> rest_;  // the chunks after it
  sys::ChunkSource* source_ = nullptr;  // none: chunks are read where they lie
  std::string_view unloaded_;      // what source_ has not given of a chunk
  Base64Isa isa_;
  std::size_t pos_ = 0;       // next character of text_
  std::uint64_t clean_ = 0;   // clean offset of text_[pos_]
  std::uint32_t quantum_ = 0; // sextets of a partial quantum
  int have_ = 0;              // sextets in quantum_ (0..3)
  int pads_ = 0;              // "=" seen in the current quantum
  bool padded_ = false;       // a quantum ending in padding is complete
  bool failed_ = false;
  base::Status err_;
};


}  // namespace codecs
