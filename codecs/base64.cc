#include "codecs/base64.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "codecs/cpu.h"

namespace codecs {
namespace {

constexpr std::uint32_t kInvalid = 0x80000000u;

// kTable[i][c]: the sextet of character c placed as the i-th character of a
// quantum, so that or-ing the four entries gives the 24 decoded bits; any
// character outside the alphabet sets kInvalid.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (auto& row : t) row.fill(kInvalid);
  for (std::uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kBase64Alphabet[v]);
    // 'B' is sextet 1: its entry is 1 << 18 in row 0 and plain 1 in row 3.
    for (int i = 0; i < 4; ++i) t[i][c] = v << (6 * (3 - i));
  }
  return t;
}
constexpr auto kTable = MakeTables();

// The sextet of `c`, or -1 when c is outside the alphabet.
int Sextet(char c) {
  // Row 3 shifts by zero, so its entry is the sextet itself.
  std::uint32_t v = kTable[3][static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : static_cast<int>(v);
}

}  // namespace

namespace base64_internal {

Run DecodeRunScalar(const char* text, std::size_t n, std::uint8_t* out,
                    std::size_t room) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  Run r;
  while (r.in < n) {
    unsigned char c = in[r.in];
    if (c == '\n' || c == '\r') {
      ++r.in;
      continue;
    }
    if (n - r.in < 4 || room - r.out < 3) break;
    const unsigned char* q = in + r.in;
    // For "TWFu" the sextets 19, 22, 5 and 46 combine to 0x4D616E, the bytes of "Man".
    std::uint32_t v = kTable[0][q[0]] | kTable[1][q[1]] | kTable[2][q[2]] |
                      kTable[3][q[3]];
    // Valid entries occupy only the low 24 bits, so one invalid character is enough to leave bit
    // 31 set.
    if (v & kInvalid) break;
    out[r.out] = static_cast<std::uint8_t>(v >> 16);
    out[r.out + 1] = static_cast<std::uint8_t>(v >> 8);
    out[r.out + 2] = static_cast<std::uint8_t>(v);
    r.in += 4;
    r.clean += 4;
    r.out += 3;
  }
  return r;
}

void AddScalarTail(const char* text, std::size_t n, std::uint8_t* out, std::size_t room,
                   Run& r) {
  const Run tail = DecodeRunScalar(text + r.in, n - r.in, out + r.out, room - r.out);
  r.in += tail.in;
  r.clean += tail.clean;
  r.out += tail.out;
}

}  // namespace base64_internal

bool Base64IsaSupported(Base64Isa isa) {
  switch (isa) {
    case Base64Isa::kScalar:
      return true;
#if defined(__x86_64__)
    case Base64Isa::kSsse3:
      return CpuHas(CpuFeature::kSsse3);
    case Base64Isa::kAvx2:
      return CpuHas(CpuFeature::kAvx2);
    // All three are required because DecodeRunAvx512Vbmi is compiled for exactly this set.
    case Base64Isa::kAvx512Vbmi:
      return CpuHas(CpuFeature::kAvx512f) && CpuHas(CpuFeature::kAvx512bw) &&
             CpuHas(CpuFeature::kAvx512vbmi);
#endif
#if defined(__aarch64__)
    case Base64Isa::kNeon:
      return true;  // part of every AArch64 processor
#endif
    default:
      return false;
  }
}

Base64Isa Base64BestIsa() {
#if defined(__aarch64__)
  return Base64Isa::kNeon;
#else
  // Tested from widest to narrowest, once; the static keeps the answer for later calls.
  static const Base64Isa best = Base64IsaSupported(Base64Isa::kAvx512Vbmi) ? Base64Isa::kAvx512Vbmi
                                : Base64IsaSupported(Base64Isa::kAvx2)    ? Base64Isa::kAvx2
                                : Base64IsaSupported(Base64Isa::kSsse3) ? Base64Isa::kSsse3
                                                                        : Base64Isa::kScalar;
  return best;
#endif
}

std::span<const Base64Isa> Base64BuiltIsas() {
  static constexpr Base64Isa kBuilt[] = {
      Base64Isa::kScalar,
#if defined(__x86_64__)
      Base64Isa::kSsse3, Base64Isa::kAvx2, Base64Isa::kAvx512Vbmi,
#endif
#if defined(__aarch64__)
      Base64Isa::kNeon,
#endif
  };
  return kBuilt;
}

std::string_view Base64IsaName(Base64Isa isa) {
  switch (isa) {
    case Base64Isa::kScalar:
      return "scalar";
    case Base64Isa::kSsse3:
      return "SSSE3";
    case Base64Isa::kAvx2:
      return "AVX2";
    case Base64Isa::kAvx512Vbmi:
      return "AVX-512 VBMI";
    case Base64Isa::kNeon:
      return "NEON";
  }
  return "an unknown instruction set";
}

Base64Decoder::Base64Decoder(std::string_view text, Base64Isa isa)
    : text_(text), isa_(isa) {}

Base64Decoder::Base64Decoder(std::span<const std::string_view> chunks,
                             Base64Isa isa)
    : rest_(chunks), isa_(isa) {}

Base64Decoder::Base64Decoder(std::span<const std::string_view> chunks,
                             sys::ChunkSource* source, Base64Isa isa)
    : rest_(chunks), source_(source), isa_(isa) {}

bool Base64Decoder::NextChunk() {
  if (unloaded_.empty()) {
    while (!rest_.empty() && rest_.front().empty()) rest_ = rest_.subspan(1);
    // text_ and pos_ stay as they were, so Read still sees the current chunk as used up when it
    // tests for a truncated quantum.
    if (rest_.empty()) return false;
    unloaded_ = rest_.front();
    rest_ = rest_.subspan(1);
  }
  pos_ = 0;
  if (source_ == nullptr) {
    // Emptying unloaded_ makes the next call advance to another chunk instead of giving this one
    // again.
    text_ = std::exchange(unloaded_, {});
  } else {
    text_ = source_->Load(unloaded_);
    // Whatever was not delivered stays in unloaded_ and is requested on the next call, before
    // rest_ is touched.
    unloaded_.remove_prefix(text_.size());
  }
  return true;
}

void Base64Decoder::Fail(std::uint64_t offset) {
  failed_ = true;
  err_ = base::CorruptError("illegal base64 data at input byte " +
                             std::to_string(offset));
}

// Can write three bytes at once, so the caller must have that much room whatever the character is.
std::size_t Base64Decoder::Slow(char c, std::uint8_t* out) {
  ++pos_;
  if (c == '\r' || c == '\n') return 0;
  // Line breaks returned above, so they never shift the reported offsets.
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
        // The offender is the character before this "=": in "TR==", R is 17, whose low four bits
        // are 0001, so the error is at 1, not 2.
        Fail(at - 1);
        return 0;
      }
      pads_ = 1;
      return 0;
    }
    std::size_t n;
    if (have_ == 2) {  // "xx=="
      // Twelve bits are held and the top eight are the byte: "TQ" gives 0x4D0, hence 0x4D, "M".
      out[0] = static_cast<std::uint8_t>(quantum_ >> 4);
      n = 1;
    } else {  // "xxx="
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
  // A valid sextet is still wrong once "xx=" has been seen, as in "TQ=A".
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

base64_internal::Run Base64Decoder::RunBulk(const char* text, std::size_t n,
                                            std::uint8_t* out,
                                            std::size_t room) const {
  // Support is not checked here: an isa the processor lacks would execute illegal instructions.
  switch (isa_) {
#if defined(__x86_64__)
    case Base64Isa::kAvx512Vbmi:
      return base64_internal::DecodeRunAvx512Vbmi(text, n, out, room);
    case Base64Isa::kAvx2:
      return base64_internal::DecodeRunAvx2(text, n, out, room);
    case Base64Isa::kSsse3:
      return base64_internal::DecodeRunSsse3(text, n, out, room);
#endif
#if defined(__aarch64__)
    case Base64Isa::kNeon:
      return base64_internal::DecodeRunNeon(text, n, out, room);
#endif
    default:
      return base64_internal::DecodeRunScalar(text, n, out, room);
  }
}

std::size_t Base64Decoder::Read(std::span<std::uint8_t> out) {
  // A quantum may straddle two chunks: the character-at-a-time path carries
  // it over, and the bulk loop starts again at the next quantum boundary.
  std::size_t n = 0;
  while (!failed_ && out.size() - n >= 3) {
    if (pos_ == text_.size() && !NextChunk()) break;
    const std::size_t size = text_.size();
    // The bulk loop knows nothing of earlier padding: without the padded_ test it would accept the
    // second quantum of "TQ==TWFu".
    if (have_ == 0 && !padded_) {
      base64_internal::Run r = RunBulk(text_.data() + pos_, size - pos_,
                                       out.data() + n, out.size() - n);
      pos_ += r.in;
      clean_ += r.clean;
      n += r.out;
      // The bulk run may have used the room that Slow needs.
      if (out.size() - n < 3) break;
      if (pos_ == size) continue;
    }
    n += Slow(text_[pos_], out.data() + n);
  }
  // A full output buffer also ends the loop, so a partial quantum counts as truncated only when no
  // text is left anywhere. Bytes already written are still returned, and the error shows on the
  // call that returns 0.
  if (!failed_ && pos_ == text_.size() && unloaded_.empty() && rest_.empty() &&
      (have_ != 0 || pads_ != 0)) {
    failed_ = true;
    err_ = base::UnexpectedEOFError();
  }
  return n;
}

}  // namespace codecs
