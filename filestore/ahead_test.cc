#include "filestore/ahead.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <string>
#include <vector>

#include "filestore/base64.h"
#include "filestore/test_util.h"

namespace filestore {
namespace {

// `content` as the generator embeds it: one gzip member (made by zlib),
// in base64 lines.
std::string Text(std::string_view content) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&z, static_cast<uLong>(content.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  constexpr std::string_view kAlphabet = kBase64Alphabet;
  std::string b64;
  for (std::size_t i = 0; i < gz.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, gz.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<std::uint8_t>(gz[i + k]) : 0);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      b64 += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return testing::Lines(b64, 76);
}

// What a sink was given: each piece, then the error that ended it.
struct Taken {
  std::vector<std::string> pieces;
  base::Status err;
  bool operator==(const Taken&) const = default;
};

void PrintTo(const Taken& t, std::ostream* os) {
  *os << t.pieces.size() << " pieces:";
  for (const std::string& p : t.pieces) *os << " \"" << p << "\"";
  *os << (t.err ? " then " + t.err->Text() : std::string(" then no error"));
}

// Takes pieces, failing at the piece numbered `failAt` (from 1) if given.
Taken Take(const std::function<base::Status(const ContentSink&)>& pieces,
           int failAt = 0) {
  Taken t;
  t.err = pieces([&](std::span<const std::uint8_t> p) -> base::Status {
    t.pieces.emplace_back(p.begin(), p.end());
    if (static_cast<int>(t.pieces.size()) == failAt) {
      return base::Error("write /x: No space left on device");
    }
    return std::nullopt;
  });
  return t;
}

// Files of every shape in a row: empty, within a piece, of many pieces,
// and one whose text was damaged after the store checked it (its pieces
// before the damage come out, then the decoder's error).
struct Payload {
  explicit Payload(std::size_t piece) {
    std::vector<std::string> contents;
    for (int i = 0; i < 24; ++i) {
      contents.push_back(std::string(static_cast<std::size_t>(i % 7), 'a' + i % 26) +
                         std::to_string(i));
    }
    contents.insert(contents.begin() + 5, "");
    std::string many;
    for (int i = 0; many.size() < 3000; ++i) many += "line " + std::to_string(i) + "\n";
    contents.insert(contents.begin() + 9, many);
    contents.insert(contents.begin() + 14, many);  // to be damaged
    damaged = 14;
    for (const std::string& c : contents) {
      texts.push_back(Text(c));
      sizes.push_back(static_cast<std::int64_t>(c.size()));
    }
    // A flipped character past the middle of the deflate data.
    std::string& bad = texts[damaged];
    bad[bad.size() / 2 + 40] = bad[bad.size() / 2 + 40] == 'A' ? 'B' : 'A';
    for (const std::string& t : texts) chunks.emplace_back(t);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      files.emplace_back(std::span<const std::string_view>(&chunks[i], 1), sizes[i],
                         piece);
    }
  }
  std::vector<std::string> texts;
  std::vector<std::int64_t> sizes;
  std::deque<std::string_view> chunks;
  std::vector<FileBytes> files;
  std::size_t damaged = 0;
};

// Whatever the threads, the room ahead and which files are asked for,
// each file asked for comes out exactly as FileBytes::Pieces gives it;
// a sink's error stops that file alone, and the object can be dropped
// with files not taken.
TEST(DecodeAheadTest, GivesEachFileAsPiecesGivesIt) {
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t piecesAhead;  // the room ahead, in pieces
    std::size_t every;        // every n-th file is asked for
    std::size_t failFile;     // the sink fails at its second piece; 0: none
    bool allTaken;            // else the last few files are never asked for
  };
  const Case cases[] = {
      {"one thread", 1, 2, 1, 0, true},
      {"two threads", 2, 2, 1, 0, true},
      {"three threads, room for many", 3, 64, 1, 0, true},
      {"less room than two pieces", 2, 1, 1, 0, true},
      {"every third file", 2, 4, 3, 0, true},
      {"a sink fails midway", 2, 2, 1, 9, true},
      {"dropped early", 2, 4, 1, 0, false},
  };
  for (std::size_t piece : {std::size_t{4}, std::size_t{64}}) {
    Payload payload(piece);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      DecodeAhead ahead(payload.files, c.threads, c.piecesAhead * piece);
      const std::size_t last = c.allTaken ? payload.files.size() : payload.files.size() / 2;
      for (std::size_t i = 0; i < last; i += c.every) {
        SCOPED_TRACE(i);
        const int failAt = i == c.failFile && c.failFile != 0 ? 2 : 0;
        Taken want = Take([&](const ContentSink& s) { return payload.files[i].Pieces(s); },
                          failAt);
        Taken got = Take([&](const ContentSink& s) { return ahead.Pieces(i, s); }, failAt);
        EXPECT_EQ(got, want);
        if (i == payload.damaged) { EXPECT_TRUE(want.err); }
        if (failAt != 0) { EXPECT_EQ(want.pieces.size(), 2u); }
      }
    }
  }
}

}  // namespace
}  // namespace filestore
