// The base64 bulk loop with NEON (AArch64, where NEON is always present).
// A step loads 64 characters de-interleaved (vld4q_u8): vector k holds the
// k-th character of 16 quanta. Two table lookups over 64 bytes each
// (vqtbl4q_u8, then vqtbx4q_u8 for the upper half of ASCII) turn every
// character into its sextet, or into 0xff when it is outside the alphabet;
// a character of 0x80 or above keeps its own high bit in the check. Shifts
// and ors make three vectors of bytes, which vst3q_u8 stores interleaved:
// exactly 48 bytes, nothing past them.
//
// As in the x86-64 loops, the leading whole quanta of alphabet characters
// are kept, a line break right after them is skipped in the loop, and
// anything else ends the run for the scalar code to judge, so the result is
// the scalar loop's, byte for byte. Lines of 80 characters and "\n" (the
// generator's layout) are checked and decoded a line per step: characters
// 0-63 in one step and 48-79 in a half-width one (8 quanta, vld4_u8), whose
// overlap decodes twice to the same bytes.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "codecs/base64.h"

namespace codecs::base64_internal {
namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// The sextet of each of the 128 ASCII characters, 0xff for those outside
// the alphabet; the two halves are the tables of the two lookups.
struct SextetTable {
  alignas(16) std::uint8_t bytes[128];
};
constexpr SextetTable MakeSextetTable() {
  SextetTable t{};
  for (auto& b : t.bytes) b = static_cast<std::uint8_t>(0xff);
  for (std::size_t v = 0; v < kBase64Alphabet.size(); ++v) {
    t.bytes[static_cast<unsigned char>(kBase64Alphabet[v])] = static_cast<std::uint8_t>(v);
  }
  return t;
}
constexpr SextetTable kSextets = MakeSextetTable();

struct Tables {
  uint8x16x4_t lo, hi;
};

Tables LoadTables() {
  return {vld1q_u8_x4(kSextets.bytes), vld1q_u8_x4(kSextets.bytes + 64)};
}

// The sextets of 16 characters; ors into `bad` a value with the high bit
// set in the lanes of characters outside the alphabet. An index of 64 or
// above gives 0 in the first lookup; flipping bit 6 brings 64-127 into the
// second table's range and moves 0-63 out of it, so those keep the first
// lookup's value. 128-255 get 0 from both and are caught by their own high
// bit.
inline uint8x16_t Sextets(const Tables& t, uint8x16_t c, uint8x16_t& bad) {
  const uint8x16_t v = vqtbx4q_u8(vqtbl4q_u8(t.lo, c), t.hi, veorq_u8(c, vdupq_n_u8(0x40)));
  bad = vorrq_u8(bad, vorrq_u8(v, c));
  return v;
}

inline uint8x8_t Sextets(const Tables& t, uint8x8_t c, uint8x8_t& bad) {
  const uint8x8_t v = vqtbx4_u8(vqtbl4_u8(t.lo, c), t.hi, veor_u8(c, vdup_n_u8(0x40)));
  bad = vorr_u8(bad, vorr_u8(v, c));
  return v;
}

// 64 characters, 16 quanta: `bad` has the high bit set in lane i when
// quantum i holds a character outside the alphabet; `bytes` are the 48
// decoded bytes, meaningful for the leading valid quanta.
struct Block {
  uint8x16_t bad;
  uint8x16x3_t bytes;
};

inline Block Decode64(const Tables& t, const char* p) {
  const uint8x16x4_t in = vld4q_u8(reinterpret_cast<const std::uint8_t*>(p));
  Block b;
  b.bad = vdupq_n_u8(0);
  const uint8x16_t s0 = Sextets(t, in.val[0], b.bad);
  const uint8x16_t s1 = Sextets(t, in.val[1], b.bad);
  const uint8x16_t s2 = Sextets(t, in.val[2], b.bad);
  const uint8x16_t s3 = Sextets(t, in.val[3], b.bad);
  b.bytes.val[0] = vorrq_u8(vshlq_n_u8(s0, 2), vshrq_n_u8(s1, 4));
  b.bytes.val[1] = vorrq_u8(vshlq_n_u8(s1, 4), vshrq_n_u8(s2, 2));
  b.bytes.val[2] = vorrq_u8(vshlq_n_u8(s2, 6), s3);
  return b;
}

// The same for 32 characters, 8 quanta (24 bytes).
struct HalfBlock {
  uint8x8_t bad;
  uint8x8x3_t bytes;
};

inline HalfBlock Decode32(const Tables& t, const char* p) {
  const uint8x8x4_t in = vld4_u8(reinterpret_cast<const std::uint8_t*>(p));
  HalfBlock b;
  b.bad = vdup_n_u8(0);
  const uint8x8_t s0 = Sextets(t, in.val[0], b.bad);
  const uint8x8_t s1 = Sextets(t, in.val[1], b.bad);
  const uint8x8_t s2 = Sextets(t, in.val[2], b.bad);
  const uint8x8_t s3 = Sextets(t, in.val[3], b.bad);
  b.bytes.val[0] = vorr_u8(vshl_n_u8(s0, 2), vshr_n_u8(s1, 4));
  b.bytes.val[1] = vorr_u8(vshl_n_u8(s1, 4), vshr_n_u8(s2, 2));
  b.bytes.val[2] = vorr_u8(vshl_n_u8(s2, 6), s3);
  return b;
}

// Four bits per lane of `bad`, lane i in bits 4i to 4i+3, set for the lanes
// whose high bit is set; 0 when all 16 quanta are valid.
inline std::uint64_t BadQuanta(uint8x16_t bad) {
  const uint8x16_t lanes = vcltzq_s8(vreinterpretq_s8_u8(bad));
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
}

// The generator's layout, kTextLineLength characters and "\n": the whole-
// line step below is laid out for lines of 80.
static_assert(records::kTextLineLength == 80);

}  // namespace

Run DecodeRunNeon(const char* text, std::size_t n, std::uint8_t* out,
                  std::size_t room) {
  const Tables t = LoadTables();
  Run r;
  for (;;) {
    // A whole line: 48 + 24 bytes stored at 0 and 36, 60 kept.
    while (LineAhead(text, n, room, r, 60)) {
      const char* p = text + r.in;
      const Block a = Decode64(t, p);
      const HalfBlock b = Decode32(t, p + 48);
      if ((vmaxvq_u8(a.bad) | vmaxv_u8(b.bad)) & 0x80) break;
      std::uint8_t* o = out + r.out;
      vst3q_u8(o, a.bytes);
      vst3_u8(o + 36, b.bytes);
      PassLine(r);
    }
    // Anything else, 64 characters at a time.
    if (n - r.in < 64 || room - r.out < 48) break;
    const Block v = Decode64(t, text + r.in);
    vst3q_u8(out + r.out, v.bytes);
    const std::uint64_t bad = BadQuanta(v.bad);
    if (bad == 0) {
      r.in += 64;
      r.clean += 64;
      r.out += 48;
      continue;
    }
    // Keep the quanta before the first bad one; go on only past line
    // breaks that start it (the scalar loop skips those and would stop at
    // anything else there).
    const auto quanta = static_cast<std::size_t>(__builtin_ctzll(bad)) / 4;
    r.in += 4 * quanta;
    r.clean += 4 * quanta;
    r.out += 3 * quanta;
    if (!IsBreak(text[r.in])) return r;
    while (r.in < n && IsBreak(text[r.in])) ++r.in;
  }
  AddScalarTail(text, n, out, room, r);
  return r;
}

}  // namespace codecs::base64_internal

#endif  // __aarch64__
