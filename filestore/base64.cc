/*
 * Decodes base64 by two routes that share one position in the text. Read hands runs of whole
 * quanta to DecodeQuantaScalar, which looks up four characters at once, and gives whatever stops
 * such a run to Slow, one character at a time. Slow gathers a quantum in quantum_, have_ and pads_
 * until it is complete, and then the fast route can resume. The first error sets failed_, after
 * which Read decodes nothing more.
 */
#include "filestore/base64.h"

#include <algorithm>
#include <array>
#include <string>

namespace filestore {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bit 31 lies above the 24 decoded bits, so one test of the or-ed entries catches a bad character
// in any position.
constexpr std::uint32_t kInvalid = 0x80000000u;

// kTable[i][c]: the sextet of character c placed as the i-th character of a
// quantum, so that or-ing the four entries gives the 24 decoded bits; any
// character outside the alphabet sets kInvalid.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (auto& row : t) row.fill(kInvalid);
  // Stopping at 64 keeps the terminating NUL of kAlphabet out of the table, so a zero byte stays
  // invalid.
  for (std::uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    for (int i = 0; i < 4; ++i) t[i][c] = v << (6 * (3 - i));
  }
  return t;
}
constexpr auto kTable = MakeTables();

// The sextet of `c`, or -1 when c is outside the alphabet.
int Sextet(char c) {
  std::uint32_t v = kTable[3][static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : static_cast<int>(v);
}

}  // namespace

namespace base64_internal {

std::size_t DecodeQuantaScalar(const char* text, std::size_t quanta,
                               std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t q = 0;
  for (; q < quanta; ++q, in += 4, out += 3) {
    std::uint32_t v = kTable[0][in[0]] | kTable[1][in[1]] |
                      kTable[2][in[2]] | kTable[3][in[3]];
    // Leaves before writing, so a quantum with a line break or "=" produces no output here.
    if (v & kInvalid) break;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return q;
}

}  // namespace base64_internal

void Base64Decoder::Fail(std::uint64_t offset) {
  failed_ = true;
  err_ = Error("illegal base64 data at input byte " + std::to_string(offset));
}

std::size_t Base64Decoder::Slow(char c, std::uint8_t* out) {
  ++pos_;
  if (c == '\r' || c == '\n') return 0;
  // Line breaks have already returned uncounted, which makes `at` a clean offset.
  std::uint64_t at = clean_++;
  if (padded_) {
    Fail(at);
    return 0;
  }
  if (c == '=') {
    if (have_ < 2) {
      Fail(at);
      return 0;
    }
    if (have_ == 2 && pads_ == 0) {
      // "xx=": the second character's low four bits must be zero.
      if (quantum_ & 0xF) {
        Fail(at - 1);
        return 0;
      }
      pads_ = 1;
      return 0;
    }
    std::size_t n;
    if (have_ == 2) {  // "xx=="
      // "TQ==" gives 19 << 6 | 16 = 1232, and 1232 >> 4 is 77, "M".
      out[0] = static_cast<std::uint8_t>(quantum_ >> 4);
      n = 1;
    } else {  // "xxx="
      // Three sextets carry 18 bits for two bytes, so the last two must be zero: "TWF=" ends in F,
      // which is 5, and fails at offset 2.
      if (quantum_ & 0x3) {
        Fail(at - 1);
        return 0;
      }
      out[0] = static_cast<std::uint8_t>(quantum_ >> 10);
      out[1] = static_cast<std::uint8_t>(quantum_ >> 2);
      n = 2;
    }
    padded_ = true;
    have_ = 0;
    pads_ = 0;
    quantum_ = 0;
    return n;
  }
  int v = Sextet(c);
  if (v < 0 || pads_ != 0) {
    Fail(at);
    return 0;
  }
  quantum_ = (quantum_ << 6) | static_cast<std::uint32_t>(v);
  if (++have_ < 4) return 0;
  out[0] = static_cast<std::uint8_t>(quantum_ >> 16);
  out[1] = static_cast<std::uint8_t>(quantum_ >> 8);
  out[2] = static_cast<std::uint8_t>(quantum_);
  have_ = 0;
  quantum_ = 0;
  return 3;
}

std::size_t Base64Decoder::Read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  const std::size_t size = text_.size();
  // Slow may write three bytes at once, so less room than that ends the call.
  while (!failed_ && out.size() - n >= 3 && pos_ < size) {
    if (have_ == 0 && !padded_) {
      std::size_t limit = std::min((out.size() - n) / 3, (size - pos_) / 4);
      std::size_t q = base64_internal::DecodeQuantaScalar(text_.data() + pos_,
                                                          limit, out.data() + n);
      pos_ += 4 * q;
      clean_ += 4 * q;
      n += 3 * q;
      if (out.size() - n < 3 || pos_ == size) break;
    }
    n += Slow(text_[pos_], out.data() + n);
  }
  // This can be set while n is above zero; the next call then returns 0.
  if (!failed_ && pos_ == size && (have_ != 0 || pads_ != 0)) {
    failed_ = true;
    err_ = Error(kUnexpectedEOF);
  }
  return n;
}

}  // namespace filestore
