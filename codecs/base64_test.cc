#include "codecs/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace codecs {

// How the tests' messages and listings (ctest's among them) show a loop.
void PrintTo(Base64Isa isa, std::ostream* os) { *os << Base64IsaName(isa); }

namespace {

using base::Status;
using base::CorruptError;
using testutil::Lines;

struct Decoded {
  std::string bytes;
  Status err;  // nullopt: ended cleanly
};

// Decodes `text` reading at most `step` (>= 3) bytes per call. The bulk
// loops store whole vectors: bytes placed after the span each call is given
// fail the test.
Decoded Decode(std::string_view text, std::size_t step = 4096,
               Base64Isa isa = Base64Isa::kScalar) {
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kMark = 0xa5;
  Base64Decoder d(text, isa);
  Decoded out;
  std::vector<std::uint8_t> buf(step + kGuard, kMark);
  const std::span<std::uint8_t> span(buf.data(), step);
  while (std::size_t n = d.Read(span)) out.bytes.append(buf.begin(), buf.begin() + n);
  out.err = d.err();
  EXPECT_EQ(std::count(buf.begin() + step, buf.end(), kMark), kGuard)
      << "wrote past the output span, " << Base64IsaName(isa) << " loop, step " << step;
  return out;
}

// The cases that hold for every bulk loop take the loop as their parameter:
// each loop this build has is one instance, and one this machine cannot run
// is reported as skipped, with the reason.
class Base64Loop : public ::testing::TestWithParam<Base64Isa> {
 protected:
  void SetUp() override {
    if (!Base64IsaSupported(GetParam())) {
      GTEST_SKIP() << "this machine lacks " << Base64IsaName(GetParam())
                   << ": the build has its loop, but it cannot run here";
    }
  }
};
// The vector loops, each checked against the scalar one.
class Base64VectorLoop : public Base64Loop {};

// "AVX512VBMI" for "AVX-512 VBMI": test names take letters and digits only.
std::string LoopName(const ::testing::TestParamInfo<Base64Isa>& info) {
  std::string name;
  for (char c : Base64IsaName(info.param)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

std::vector<Base64Isa> BuiltVectorIsas() {
  std::vector<Base64Isa> isas;
  for (Base64Isa isa : Base64BuiltIsas()) {
    if (isa != Base64Isa::kScalar) isas.push_back(isa);
  }
  return isas;
}

INSTANTIATE_TEST_SUITE_P(EveryBuiltLoop, Base64Loop, ::testing::ValuesIn(Base64BuiltIsas()),
                         LoopName);
INSTANTIATE_TEST_SUITE_P(EveryBuiltLoop, Base64VectorLoop, ::testing::ValuesIn(BuiltVectorIsas()),
                         LoopName);
// A build for a processor without vector loops has only the scalar one.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Base64VectorLoop);

// The one alphabet the decoder, the tests and the generator share is RFC
// 4648's (letters, digits, "+", "/"), and the decoder reads each character
// of it as its index: the whole alphabet as text is the sextets 0 to 63.
TEST(Base64Decoder, AlphabetIsTheStandardOne) {
  ASSERT_EQ(kBase64Alphabet.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    const char want = i < 26   ? static_cast<char>('A' + i)
                      : i < 52 ? static_cast<char>('a' + (i - 26))
                      : i < 62 ? static_cast<char>('0' + (i - 52))
                      : i == 62 ? '+'
                                : '/';
    EXPECT_EQ(kBase64Alphabet[i], want) << i;
  }
}

TEST_P(Base64Loop, ReadsTheAlphabetAsTheSextets) {
  std::string sextets;
  for (std::uint32_t i = 0; i < 64; i += 4) {
    const std::uint32_t v = i << 18 | (i + 1) << 12 | (i + 2) << 6 | (i + 3);
    sextets += {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                static_cast<char>(v)};
  }
  Decoded got = Decode(kBase64Alphabet, 4096, GetParam());
  EXPECT_EQ(got.bytes, sextets);
  EXPECT_EQ(got.err, std::nullopt);
}

TEST_P(Base64Loop, Table) {
  struct Case {
    std::string_view text;
    std::string bytes;
    Status err;
  } cases[] = {
      {"", "", std::nullopt},
      {"\r\n", "", std::nullopt},
      {"TWFu", "Man", std::nullopt},
      {"TWE=", "Ma", std::nullopt},
      {"TQ==", "M", std::nullopt},
      {"T\nW\r\nF\nu\n", "Man", std::nullopt},
      {"TQ\n=\n=", "M", std::nullopt},
      {"AAEC/+/+", std::string("\x00\x01\x02\xff\xef\xfe", 6), std::nullopt},
      // Bytes ahead of an error are handed out.
      {"TWFuTW", "Man", base::UnexpectedEOFError()},
      {"TWFuT", "Man", base::UnexpectedEOFError()},
      {"TWE", "", base::UnexpectedEOFError()},
      {"TQ=", "", base::UnexpectedEOFError()},
      {"TWFu\nTW-u", "Man", CorruptError("illegal base64 data at input byte 6")},
      {"TWFu TWFu", "Man", CorruptError("illegal base64 data at input byte 4")},
      {std::string_view("TWFu\0", 5), "Man", CorruptError("illegal base64 data at input byte 4")},
      {"TQ==TWFu", "M", CorruptError("illegal base64 data at input byte 4")},
      {"TQ==\n=", "M", CorruptError("illegal base64 data at input byte 4")},
      {"TWE==", "Ma", CorruptError("illegal base64 data at input byte 4")},
      {"=AAA", "", CorruptError("illegal base64 data at input byte 0")},
      {"A=AA", "", CorruptError("illegal base64 data at input byte 1")},
      {"TQ=A", "", CorruptError("illegal base64 data at input byte 3")},
      {"TR==", "", CorruptError("illegal base64 data at input byte 1")},
      {"TWF=", "", CorruptError("illegal base64 data at input byte 2")},
      {"\xc3\xa9", "", CorruptError("illegal base64 data at input byte 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Decoded got = Decode(c.text, 4096, GetParam());
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_P(Base64Loop, OutputSizeDoesNotChangeTheResult) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  text += "QQ==\nAB";  // error at the end, after the padding
  const Decoded whole = Decode(text, 4096, GetParam());
  EXPECT_EQ(whole.err, CorruptError("illegal base64 data at input byte 17504"));
  for (std::size_t step : {3, 4, 5, 64, 1000}) {
    Decoded got = Decode(text, step, GetParam());
    EXPECT_EQ(got.bytes, whole.bytes) << step;
    EXPECT_EQ(got.err, whole.err) << step;
  }
}

// Makes the canonical encoding of `bytes` random bytes. The bytes themselves are not returned, so
// callers can compare decoders but not check against the source.
std::string Encode(std::mt19937& rng, std::size_t bytes) {
  constexpr std::string_view kAlphabet = kBase64Alphabet;
  std::string out;
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes; i += 3) {
    v = rng() & 0xffffff;
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // The shift by 4 keeps the last sextet's unused low bits zero, as the decoder demands; with two
  // bytes left, the shift by 2 does the same.
  if (bytes - i == 1) out += {kAlphabet[rng() & 63], kAlphabet[(rng() & 3) << 4], '=', '='};
  if (bytes - i == 2) out += {kAlphabet[rng() & 63], kAlphabet[rng() & 63], kAlphabet[(rng() & 15) << 2], '='};
  return out;
}

TEST(Base64Isa, TheBestIsTheFirstSupportedInOrderOfSpeed) {
  EXPECT_TRUE(Base64IsaSupported(Base64Isa::kScalar));
#if defined(__aarch64__)
  // No run-time check: every AArch64 processor has NEON.
  EXPECT_TRUE(Base64IsaSupported(Base64Isa::kNeon));
  for (Base64Isa isa : {Base64Isa::kSsse3, Base64Isa::kAvx2, Base64Isa::kAvx512Vbmi}) {
    EXPECT_FALSE(Base64IsaSupported(isa)) << Base64IsaName(isa);
  }
#else
  EXPECT_FALSE(Base64IsaSupported(Base64Isa::kNeon));
#endif
  Base64Isa first = Base64Isa::kScalar;
  for (Base64Isa isa : {Base64Isa::kNeon, Base64Isa::kAvx512Vbmi, Base64Isa::kAvx2, Base64Isa::kSsse3}) {
    if (Base64IsaSupported(isa)) {
      first = isa;
      break;
    }
  }
  EXPECT_EQ(Base64BestIsa(), first);
}

// The loops the tests take as parameters are all there are: a supported
// instruction set the list left out would go untested.
TEST(Base64Isa, EverySupportedOneIsBuilt) {
  const std::span<const Base64Isa> built = Base64BuiltIsas();
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.front(), Base64Isa::kScalar);
  for (Base64Isa isa : {Base64Isa::kScalar, Base64Isa::kSsse3, Base64Isa::kAvx2,
                        Base64Isa::kAvx512Vbmi, Base64Isa::kNeon}) {
    if (Base64IsaSupported(isa)) {
      EXPECT_NE(std::find(built.begin(), built.end(), isa), built.end()) << Base64IsaName(isa);
    }
  }
}

void ExpectSameAsScalar(std::string_view text, Base64Isa isa) {
  // Output spans just below and above what the vector steps store.
  for (std::size_t step : {3, 47, 61, 100, 4096}) {
    const Decoded want = Decode(text, step, Base64Isa::kScalar);
    Decoded got = Decode(text, step, isa);
    ASSERT_EQ(got.bytes, want.bytes) << "step " << step;
    ASSERT_EQ(got.err, want.err) << "step " << step;
  }
}

TEST_P(Base64VectorLoop, MatchesScalarOnAwkwardInputs) {
  std::mt19937 rng(20240601);
  const std::string b64 = Encode(rng, 3000);
  const std::string slashes(400, '/'), pluses(400, '+');
  std::vector<std::string> texts = {b64, slashes + pluses, "\r" + b64 + "\r", b64 + "\n\n\n\n"};
  for (std::size_t width : {1, 3, 4, 15, 16, 17, 31, 32, 33, 63, 64, 65, 76, 77, 80, 96, 128, 1000}) {
    texts.push_back(Lines(b64, width, "\n"));
    texts.push_back(Lines(b64, width, "\r\n"));
  }
  // One damaged character at many positions, within and across lines.
  const std::string lines = Lines(b64, 80, "\n");
  for (char bad : {'=', '\n', '!', '-', '_', ' ', '\0', '\x80', '\xff', '.', ':', '@', '[', '`', '{'}) {
    for (std::size_t at : {0, 1, 15, 16, 31, 32, 33, 47, 48, 50, 63, 64, 78, 79, 80, 81, 82, 96, 127, 128,
                           160, 161, 2001, 3000}) {
      std::string t = lines;
      t[at] = bad;
      texts.push_back(t);
    }
  }
  // Cut short at awkward lengths.
  for (std::size_t len : {1, 2, 5, 31, 33, 63, 65, 81, 82, 1001}) texts.push_back(lines.substr(0, len));
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    ExpectSameAsScalar(t, GetParam());
  }
}

TEST_P(Base64VectorLoop, MatchesScalarOnRandomTexts) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string t = Encode(rng, rng() % 400);
    t = Lines(t, 1 + rng() % 100, rng() % 2 ? "\n" : "\r\n");
    // Sometimes damage a few characters with any byte value.
    for (int k = rng() % 4; k > 0 && !t.empty(); --k) {
      t[rng() % t.size()] = static_cast<char>(rng() % 3 ? "=\n\r+/A"[rng() % 7] : rng());
    }
    ExpectSameAsScalar(t, GetParam());
  }
}

}  // namespace
}  // namespace codecs
