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

#include "filestore/error.h"

namespace filestore {

class Base64Decoder {
 public:
  // `text` must outlive the decoder.
  explicit Base64Decoder(std::string_view text) : text_(text) {}

  // Decodes the next bytes into `out`, which must hold at least 3 bytes,
  // and returns how many were written. Returns 0 only when the text is
  // used up or an error stopped decoding; err() then tells which. The bytes
  // decoded before an error are handed out first, so a caller sees every
  // byte that precedes the damage. How many bytes a call yields depends
  // only on the text and out.size().
  std::size_t Read(std::span<std::uint8_t> out);

  // After Read returned 0: nullopt when the text ended cleanly, else
  // "illegal base64 data at input byte N" or "unexpected EOF".
  const Status& err() const { return err_; }

  // Characters of the clean text consumed so far.
  std::uint64_t clean_offset() const { return clean_; }

 private:
  // Handles one character the fast path would not take; returns the number
  // of bytes written to `out` (0 to 3), or sets failed_.
  std::size_t Slow(char c, std::uint8_t* out);
  void Fail(std::uint64_t offset);

  std::string_view text_;
  std::size_t pos_ = 0;       // next character of text_
  std::uint64_t clean_ = 0;   // clean offset of text_[pos_]
  std::uint32_t quantum_ = 0; // sextets of a partial quantum
  int have_ = 0;              // sextets in quantum_ (0..3)
  int pads_ = 0;              // "=" seen in the current quantum
  bool padded_ = false;       // a quantum ending in padding is complete
  bool failed_ = false;
  Status err_;
};

namespace base64_internal {
// Decodes `text` (no line breaks, length a multiple of 4) as whole quanta
// that hold no "=" into `out` (3 bytes per quantum). Returns the number of
// leading quanta decoded; decoding stops at the first quantum holding a
// character outside the alphabet, leaving it for the caller.
std::size_t DecodeQuantaScalar(const char* text, std::size_t quanta,
                               std::uint8_t* out);
}  // namespace base64_internal

}  // namespace filestore
