#include "tools/embed/encode.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/content.h"

namespace embed {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<std::uint8_t> Repetitive(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("kestrel"[i % 7] + i / 1000 % 3);
  return v;
}

// RFC 4648 section 10 test vectors, and the line break at 60 bytes (80
// characters).
TEST(Base64LinesTest, KnownVectorsAndLineBreaks) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\n"},
      {"f", "\nZg==\n"},
      {"fo", "\nZm8=\n"},
      {"foo", "\nZm9v\n"},
      {"foob", "\nZm9vYg==\n"},
      {"fooba", "\nZm9vYmE=\n"},
      {"foobar", "\nZm9vYmFy\n"},
      {std::string(60, '\0'), "\n" + std::string(80, 'A') + "\n"},
      {std::string(61, '\0'), "\n" + std::string(80, 'A') + "\nAA==\n"},
      {std::string(120, '\xff'), "\n" + std::string(80, '/') + "\n" + std::string(80, '/') + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Lines(Bytes(c.in)), c.want) << "input length " << c.in.size();
  }
}

// The writer's text is Base64Lines of its pieces joined, however the bytes
// are spread over pieces (empty ones, boundaries inside a base64 quantum
// or a line) and however many characters each call asks for.
TEST(Base64LinesWriterTest, MakesTheTextOfThePiecesJoined) {
  const std::vector<std::uint8_t> all = RandomBytes(250, 3);
  struct Case {
    std::vector<std::size_t> cuts;  // the lengths of the pieces but the last
    std::size_t step;               // characters asked for at a time
  } cases[] = {
      {{}, 1000},       {{}, 1},           {{0, 0}, 7},       {{1, 2}, 81},
      {{59, 1, 1}, 82}, {{60, 60}, 80},    {{61, 0, 62}, 3},  {{100, 100}, 50},
      {{249}, 1},       {{250}, 100000},
  };
  const std::string want = Base64Lines(all);
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    for (std::size_t len : c.cuts) {
      pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos),
                          all.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
    }
    pieces.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos), all.end());
    Base64LinesWriter writer(std::move(pieces));
    std::string got;
    for (std::size_t before = 1; before != got.size();) {
      before = got.size();
      ASSERT_FALSE(writer.Append(got, c.step));
      ASSERT_LE(got.size() - before, c.step);
    }
    EXPECT_EQ(got, want) << c.cuts.size() + 1 << " pieces, " << c.step << " at a time";
  }
  // No pieces, or only empty ones: the text of nothing.
  for (std::size_t n : {0u, 1u, 3u}) {
    Base64LinesWriter writer{std::vector<std::string>(n)};
    std::string got;
    ASSERT_FALSE(writer.Append(got, 100));
    EXPECT_EQ(got, "\n");
  }
}

// A writer given a loader asks for each piece only when its text reaches
// it, in order, and hands back the loader's error when it fails.
TEST(Base64LinesWriterTest, LoadsEachPieceWhenReached) {
  const std::vector<std::uint8_t> all = RandomBytes(150, 5);
  // Three pieces of 50 bytes; a line holds 60, so the first line reaches
  // into the second piece and the second line into the third.
  auto piece = [&](std::size_t i) {
    return std::string(all.begin() + static_cast<std::ptrdiff_t>(50 * i),
                       all.begin() + static_cast<std::ptrdiff_t>(50 * i + 50));
  };
  struct Case {
    std::optional<std::size_t> failing;  // the piece whose loading fails
    std::vector<std::size_t> loadedAfter;  // pieces asked for after each line
  } cases[] = {
      {std::nullopt, {0, 2, 3, 3}},
      {1, {0}},
      {2, {0, 2}},
  };
  const std::string want = Base64Lines(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing ? "failing at " + std::to_string(*c.failing) : "no failure");
    std::vector<std::size_t> asked;
    Base64LinesWriter writer(3, [&](std::size_t i) -> base::Result<std::string> {
      asked.push_back(i);
      if (c.failing == i) return {"", base::Error("read the spill: boom")};
      return {piece(i), std::nullopt};
    });
    std::string got;
    // The leading line break, then the lines one at a time.
    base::Status err = writer.Append(got, 1);
    for (std::size_t line = 0; !err && line < c.loadedAfter.size(); ++line) {
      EXPECT_EQ(asked.size(), c.loadedAfter[line]) << "before line " << line;
      err = writer.Append(got, kLineLength + 1);
    }
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], i);
    if (c.failing) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), "read the spill: boom");
      EXPECT_EQ(asked.back(), *c.failing);
    } else {
      ASSERT_FALSE(err) << err->Text();
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Base64LinesSizeTest, IsTheTextsLength) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 59u, 60u, 61u, 119u, 120u, 121u, 1000u}) {
    EXPECT_EQ(Base64LinesSize(n), Base64Lines(std::vector<std::uint8_t>(n)).size()) << n;
  }
}

// The offset worked out for byte `at` is, in the text itself, the first
// character of the quantum holding that byte: not a line break, with a
// multiple of four base64 characters before it, (at / 3) quanta of them.
// Bytes on and about line ends, and past the end of the data.
TEST(Base64LinesOffsetTest, IsTheFirstCharacterOfTheQuantumInTheText) {
  const std::string text = Base64Lines(std::vector<std::uint8_t>(400));
  for (std::size_t at = 0; at < 400; ++at) {
    const std::size_t pos = Base64LinesOffset(at);
    ASSERT_LT(pos, text.size()) << at;
    EXPECT_NE(text[pos], '\n') << at;
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
    EXPECT_EQ(pos - breaks, at / 3 * 4) << at;
  }
  // At the end of 120 bytes (two full lines): the quantum that would
  // follow, just after the last line break.
  EXPECT_EQ(Base64LinesOffset(120), Base64LinesSize(120));
}

TEST(GzipMemberTest, ExactHeaderAndTrailerAtEveryLevel) {
  const std::vector<std::uint8_t> inputs[] = {{}, Bytes("a"), Repetitive(70000),
                                              RandomBytes(70000, 1)};
  const std::uint8_t header[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    for (const auto& in : inputs) {
      std::string m = GzipMember(in, level);
      ASSERT_GE(m.size(), 18u);
      EXPECT_EQ(m.substr(0, 10), std::string(reinterpret_cast<const char*>(header), 10))
          << "level " << level;
      auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(m[at + i]);
        return v;
      };
      EXPECT_EQ(le32(m.size() - 8), libdeflate_crc32(0, in.data(), in.size()));
      EXPECT_EQ(le32(m.size() - 4), in.size());

      // An independent inflater reads the member back.
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      std::vector<std::uint8_t> out(in.size() + 1);
      std::size_t got = 0;
      auto res = libdeflate_gzip_decompress(d, m.data(), m.size(), out.data(),
                                            out.size(), &got);
      libdeflate_free_decompressor(d);
      ASSERT_EQ(res, LIBDEFLATE_SUCCESS) << "level " << level;
      out.resize(got);
      EXPECT_EQ(out, in) << "level " << level;
    }
  }
}

// The store's decoder reads what the generator writes, at the lengths around
// the base64 group and line boundaries and at the levels that matter.
TEST(EncodeContentTest, RoundTripsThroughTheStoreDecoder) {
  std::vector<std::vector<std::uint8_t>> inputs = {{}, Bytes("x"), Repetitive(1 << 20),
                                                   RandomBytes(300000, 2)};
  for (std::size_t n : {1u, 2u, 3u, 59u, 60u, 61u, 119u, 120u, 121u}) {
    inputs.push_back(RandomBytes(n, static_cast<unsigned>(n)));
  }
  for (int level : {0, 1, 6, kDefaultLevel, 12}) {
    for (const auto& in : inputs) {
      std::string text = EncodeContent(in, level);
      ASSERT_EQ(text.rfind("\nH4sIAAAAAAAA/", 0), 0u);
      ASSERT_EQ(text.back(), '\n');
      // Every line but the last is exactly 80 characters; the last 1 to 80.
      std::size_t pos = 1;
      while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::size_t len = nl - pos;
        if (nl + 1 < text.size()) {
          ASSERT_EQ(len, 80u) << "level " << level << ", size " << in.size();
        } else {
          ASSERT_GE(len, 1u);
          ASSERT_LE(len, 80u);
        }
        pos = nl + 1;
      }
      auto got = codecs::DecodeContent(text);
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_EQ(std::vector<std::uint8_t>(got.value.data(), got.value.data() + got.value.size()), in)
          << "level " << level << ", size " << in.size();
    }
  }
}

TEST(EncodeContentTest, Deterministic) {
  auto in = Repetitive(200000);
  EXPECT_EQ(EncodeContent(in, kDefaultLevel), EncodeContent(in, kDefaultLevel));
}

}  // namespace
}  // namespace embed
