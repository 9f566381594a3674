// The base64 bulk loop with SSSE3 and AVX2 (x86-64 only; chosen at run
// time). Each step classifies and translates 16 or 32 characters at once
// with nibble lookups (the method of Muła and Lemire), packs their sextets
// into 12 or 24 bytes, and keeps the leading whole quanta of alphabet
// characters. A line break right after such quanta is skipped in the loop;
// anything else ends the run for the scalar code to judge, so the result is
// the scalar loop's, byte for byte. Lines of 80 characters and "\n" (the
// generator's layout) are checked and decoded a line per step.
//
// With AVX-512 VBMI a step takes 64 characters: one two-table byte
// permutation (vpermi2b) turns every character into its sextet or into a
// value with the high bit set, and one byte permutation packs the 48 bytes.
#if defined(__x86_64__)

#include <immintrin.h>

#include "codecs/base64.h"

namespace codecs::base64_internal {
namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

// Lookup tables shared by both widths (repeated per 128-bit lane for AVX2).
// A character is in the alphabet exactly when kLowNibble[lo] & kHighNibble[hi]
// is zero; kRoll[hi, or 1 for "/"] turns it into its sextet.
#define KB_LOW_NIBBLE                                                    \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, \
      0x1B, 0x1B, 0x1B, 0x1A
#define KB_HIGH_NIBBLE                                                   \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, \
      0x10, 0x10, 0x10, 0x10
#define KB_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
#define KB_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

// Consumes the line breaks at text[r.in...]; true if it consumed any.
bool SkipBreaks(const char* text, std::size_t n, Run& r) {
  std::size_t start = r.in;
  while (r.in < n && IsBreak(text[r.in])) ++r.in;
  return r.in != start;
}

// One vector of characters: `bad` is non-zero in the bytes that are not in
// the alphabet; `bytes` holds the decoded quanta packed at the front (12 of
// 16 bytes, 24 of 32), meaningful for the leading valid quanta.
struct Sse {
  __m128i bad, bytes;
};
struct Avx {
  __m256i bad, bytes;
};

__attribute__((target("ssse3"))) inline Sse Translate(const char* p) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
  const __m128i lo = _mm_and_si128(in, nibble);
  const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(_mm_setr_epi8(KB_LOW_NIBBLE), lo),
                                    _mm_shuffle_epi8(_mm_setr_epi8(KB_HIGH_NIBBLE), hi));
  const __m128i roll = _mm_shuffle_epi8(
      _mm_setr_epi8(KB_ROLL), _mm_add_epi8(_mm_cmpeq_epi8(in, _mm_set1_epi8('/')), hi));
  const __m128i sextets = _mm_add_epi8(in, roll);
  const __m128i words = _mm_madd_epi16(
      _mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140)), _mm_set1_epi32(0x00011000));
  return {bad, _mm_shuffle_epi8(words, _mm_setr_epi8(KB_PACK))};
}

__attribute__((target("ssse3"))) inline unsigned GoodMask(__m128i bad) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())));
}

__attribute__((target("avx2"))) inline Avx Translate256(const char* p) {
  const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
  const __m256i lo = _mm256_and_si256(in, nibble);
  const __m256i bad =
      _mm256_and_si256(_mm256_shuffle_epi8(_mm256_setr_epi8(KB_LOW_NIBBLE, KB_LOW_NIBBLE), lo),
                       _mm256_shuffle_epi8(_mm256_setr_epi8(KB_HIGH_NIBBLE, KB_HIGH_NIBBLE), hi));
  const __m256i roll =
      _mm256_shuffle_epi8(_mm256_setr_epi8(KB_ROLL, KB_ROLL),
                          _mm256_add_epi8(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('/')), hi));
  const __m256i sextets = _mm256_add_epi8(in, roll);
  const __m256i words = _mm256_madd_epi16(
      _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140)), _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(words, _mm256_setr_epi8(KB_PACK, KB_PACK));
  return {bad, _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7))};
}

__attribute__((target("avx2"))) inline std::uint32_t GoodMask256(__m256i bad) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
}

// The sextet of each of the 128 ASCII characters, 0x80 for those outside
// the alphabet; the two halves are the tables of vpermi2b.
struct SextetTable {
  alignas(64) std::int8_t bytes[128];
};
constexpr SextetTable MakeSextetTable() {
  SextetTable t{};
  for (auto& b : t.bytes) b = static_cast<std::int8_t>(-128);
  for (std::size_t v = 0; v < kBase64Alphabet.size(); ++v) {
    t.bytes[static_cast<unsigned char>(kBase64Alphabet[v])] = static_cast<std::int8_t>(v);
  }
  return t;
}
constexpr SextetTable kSextets = MakeSextetTable();

// Output byte j of 48 is byte 2 - j % 3 of the packed 32-bit quantum j / 3
// (the rest are don't-cares).
struct PackTable {
  alignas(64) std::int8_t bytes[64];
};
constexpr PackTable MakePackTable() {
  PackTable t{};
  for (int j = 0; j < 48; ++j) t.bytes[j] = static_cast<std::int8_t>(4 * (j / 3) + 2 - j % 3);
  return t;
}
constexpr PackTable kPack512 = MakePackTable();

struct Avx512 {
  std::uint64_t bad;  // bit i set: character i is not in the alphabet
  __m512i bytes;      // the decoded quanta packed at the front, 48 of 64
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline Avx512 Translate512(
    const char* p) {
  const __m512i in = _mm512_loadu_si512(p);
  const __m512i lo = _mm512_load_si512(kSextets.bytes);
  const __m512i hi = _mm512_load_si512(kSextets.bytes + 64);
  // Indexes by the low seven bits; a character of 0x80 or above keeps its
  // own high bit in the OR below.
  const __m512i sextets = _mm512_permutex2var_epi8(lo, in, hi);
  const std::uint64_t bad = _mm512_movepi8_mask(_mm512_or_si512(sextets, in));
  const __m512i words = _mm512_madd_epi16(
      _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140)), _mm512_set1_epi32(0x00011000));
  // The zero-masking form with every lane kept: GCC 12's plain form merges
  // into an undefined vector and warns that it may be uninitialised.
  return {bad, _mm512_maskz_permutexvar_epi8(~std::uint64_t{0},
                                             _mm512_load_si512(kPack512.bytes), words)};
}

// Moves `r` past the leading whole quanta of a vector whose first
// invalid character is at `valid`, then past line breaks there. False when
// the run must end (a partial quantum or anything but a line break).
bool Partial(const char* text, std::size_t n, unsigned valid, Run& r) {
  const unsigned quanta = valid / 4;
  r.in += 4 * quanta;
  r.clean += 4 * quanta;
  r.out += 3 * quanta;
  return valid % 4 == 0 && SkipBreaks(text, n, r);
}

// The generator's layout, kTextLineLength characters and "\n", gets a loop
// of its own that checks and decodes a whole line with no data-dependent
// step; its vectors are laid out for lines of 80.
static_assert(records::kTextLineLength == 80);

}  // namespace

__attribute__((target("ssse3"))) Run DecodeRunSsse3(const char* text,
                                                     std::size_t n,
                                                     std::uint8_t* out,
                                                     std::size_t room) {
  Run r;
  for (;;) {
    // A whole line: five vectors, 60 bytes (stores reach 64).
    while (LineAhead(text, n, room, r, 64)) {
      const char* p = text + r.in;
      const Sse a = Translate(p), b = Translate(p + 16), c = Translate(p + 32),
                d = Translate(p + 48), e = Translate(p + 64);
      const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_or_si128(a.bad, b.bad), _mm_or_si128(c.bad, d.bad)), e.bad);
      if (GoodMask(bad) != 0xffff) break;
      std::uint8_t* o = out + r.out;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a.bytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), b.bytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), c.bytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 36), d.bytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 48), e.bytes);
      PassLine(r);
    }
    // Anything else, 16 characters at a time; stores 16 bytes, keeps 12.
    if (n - r.in < 16 || room - r.out < 16) break;
    const Sse v = Translate(text + r.in);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r.out), v.bytes);
    const unsigned good = GoodMask(v.bad);
    if (good == 0xffff) {
      r.in += 16;
      r.clean += 16;
      r.out += 12;
    } else if (!Partial(text, n, static_cast<unsigned>(__builtin_ctz(~good)), r)) {
      return r;
    }
  }
  AddScalarTail(text, n, out, room, r);
  return r;
}

__attribute__((target("avx2"))) Run DecodeRunAvx2(const char* text,
                                                   std::size_t n,
                                                   std::uint8_t* out,
                                                   std::size_t room) {
  Run r;
  for (;;) {
    // A whole line: characters 0-31, 32-63 and 48-79 (overlapping), 60
    // bytes; the overlap is decoded twice to the same bytes, and the
    // stores reach 68.
    while (LineAhead(text, n, room, r, 68)) {
      const char* p = text + r.in;
      const Avx a = Translate256(p), b = Translate256(p + 32), c = Translate256(p + 48);
      if (GoodMask256(_mm256_or_si256(_mm256_or_si256(a.bad, b.bad), c.bad)) != 0xffffffffu) break;
      std::uint8_t* o = out + r.out;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), a.bytes);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 24), b.bytes);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 36), c.bytes);
      PassLine(r);
    }
    // Anything else, 32 characters at a time; stores 32 bytes, keeps 24.
    if (n - r.in < 32 || room - r.out < 32) break;
    const Avx v = Translate256(text + r.in);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r.out), v.bytes);
    const std::uint32_t good = GoodMask256(v.bad);
    if (good == 0xffffffffu) {
      r.in += 32;
      r.clean += 32;
      r.out += 24;
    } else if (!Partial(text, n, static_cast<unsigned>(__builtin_ctz(~good)), r)) {
      return r;
    }
  }
  AddScalarTail(text, n, out, room, r);
  return r;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) Run DecodeRunAvx512Vbmi(
    const char* text, std::size_t n, std::uint8_t* out, std::size_t room) {
  Run r;
  for (;;) {
    // A whole line: characters 0-63 and 16-79 (overlapping), 60 bytes; the
    // overlap is decoded twice to the same bytes, and the stores reach 76.
    while (LineAhead(text, n, room, r, 76)) {
      const char* p = text + r.in;
      const Avx512 a = Translate512(p), b = Translate512(p + 16);
      if ((a.bad | b.bad) != 0) break;
      std::uint8_t* o = out + r.out;
      _mm512_storeu_si512(o, a.bytes);
      _mm512_storeu_si512(o + 12, b.bytes);
      PassLine(r);
    }
    // Anything else, 64 characters at a time; stores 64 bytes, keeps 48.
    if (n - r.in < 64 || room - r.out < 64) break;
    const Avx512 v = Translate512(text + r.in);
    _mm512_storeu_si512(out + r.out, v.bytes);
    if (v.bad == 0) {
      r.in += 64;
      r.clean += 64;
      r.out += 48;
    } else if (!Partial(text, n, static_cast<unsigned>(__builtin_ctzll(v.bad)), r)) {
      return r;
    }
  }
  AddScalarTail(text, n, out, room, r);
  return r;
}

}  // namespace codecs::base64_internal

#endif  // __x86_64__
