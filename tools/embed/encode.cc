#include "tools/embed/encode.h"

#include "tools/embed/stored_blocks.h"

#include "codecs/base64.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace embed {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
  }
};

void PutLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

constexpr std::string_view kAlphabet = codecs::kBase64Alphabet;

// Input bytes of one full line.
constexpr std::size_t kLineBytes = kLineLength / 4 * 3;

// Writes the line for `n` (1 to kLineBytes) bytes at `in` to `o`, its
// characters ("=" padded) and a line break; returns the end.
char* EncodeLine(const std::uint8_t* in, std::size_t n, char* o) {
  const std::size_t full = n / 3 * 3;
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) |
                      (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (std::size_t rest = n - full; rest > 0) {
    std::uint32_t v = std::uint32_t{in[full]} << 16;
    if (rest == 2) v |= std::uint32_t{in[full + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  *o++ = '\n';
  return o;
}

}  // namespace

std::string GzipMember(std::span<const std::uint8_t> bytes, int level) {
  level = std::clamp(level, kMinLevel, kMaxLevel);
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(level));
  if (!c) std::abort();  // only on allocation failure

  static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0,
                                                0,    0,    0,    0, 0xff};
  std::size_t bound =
      libdeflate_deflate_compress_bound(c.get(), bytes.size());
  std::string out(sizeof kHeader + bound + 8, '\0');
  std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
  std::size_t n = libdeflate_deflate_compress(
      c.get(), bytes.data(), bytes.size(), out.data() + sizeof kHeader, bound);
  // The bound always suffices; a zero result would be a libdeflate bug.
  if (n == 0) std::abort();
  out.resize(sizeof kHeader + n);
  if (level > 0) {
    // Blocks that Huffman coding barely shrinks become stored blocks, which
    // inflate many times faster. The new member is written afresh, header
    // first, with room for the trailer; the first is let go at once.
    std::string member = StoreIncompressible(
        {reinterpret_cast<const std::uint8_t*>(out.data()) + sizeof kHeader, n}, bytes,
        {reinterpret_cast<const char*>(kHeader), sizeof kHeader}, 8);
    out.swap(member);
  }
  PutLE32(out, libdeflate_crc32(0, bytes.data(), bytes.size()));
  PutLE32(out, static_cast<std::uint32_t>(bytes.size()));  // ISIZE: mod 2^32
  return out;
}

std::string Base64Lines(std::span<const std::uint8_t> data) {
  std::string out(Base64LinesSize(data.size()), '\0');
  char* o = out.data();
  *o++ = '\n';
  const std::uint8_t* in = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    std::size_t take = std::min(left, kLineBytes);
    o = EncodeLine(in, take, o);
    in += take;
    left -= take;
  }
  return out;
}

std::size_t Base64LinesSize(std::size_t n) {
  const std::size_t chars = (n + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  return 1 + chars + lines;
}

std::size_t Base64LinesOffset(std::size_t at) {
  // Character c of the base64 text stands in line c / kLineLength, at
  // column c % kLineLength; each line before it adds kLineLength + 1.
  const std::size_t c = at / 3 * 4;
  return 1 + c / kLineLength * (kLineLength + 1) + c % kLineLength;
}

Base64LinesWriter::Base64LinesWriter(std::size_t count, Loader load)
    : count_(count), load_(std::move(load)) {}

Base64LinesWriter::Base64LinesWriter(std::vector<std::string> pieces)
    : count_(pieces.size()) {
  auto held = std::make_shared<std::vector<std::string>>(std::move(pieces));
  load_ = [held](std::size_t i) -> base::Result<std::string> {
    return {std::move((*held)[i]), std::nullopt};
  };
}

base::Status Base64LinesWriter::Load() {
  while (piece_ < count_) {
    if (!loaded_) {
      base::Result<std::string> got = load_(piece_);
      if (!got.ok()) return got.err;
      current_ = std::move(got.value);
      loaded_ = true;
      offset_ = 0;
    }
    if (offset_ < current_.size()) break;
    Advance();
  }
  return std::nullopt;
}

void Base64LinesWriter::Advance() {
  std::string().swap(current_);
  loaded_ = false;
  ++piece_;
  offset_ = 0;
}

base::Result<bool> Base64LinesWriter::NextLine() {
  line_.clear();
  linePos_ = 0;
  if (!started_) {
    started_ = true;
    line_.assign(1, '\n');
    return {true, std::nullopt};
  }
  // The line's bytes, gathered across pieces; each piece is let go once
  // read to its end.
  std::uint8_t bytes[kLineBytes];
  std::size_t have = 0;
  while (have < kLineBytes) {
    if (base::Status err = Load()) return {false, std::move(err)};
    if (piece_ == count_) break;
    const std::size_t take = std::min(kLineBytes - have, current_.size() - offset_);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(current_.data()) + offset_, take,
                bytes + have);
    have += take;
    offset_ += take;
  }
  if (have == 0) return {false, std::nullopt};
  line_.resize(kLineLength + 1);
  line_.resize(static_cast<std::size_t>(EncodeLine(bytes, have, line_.data()) - line_.data()));
  return {true, std::nullopt};
}

base::Status Base64LinesWriter::Append(std::string& out, std::size_t n) {
  constexpr std::size_t kLineChars = kLineLength + 1;
  while (n > 0) {
    if (linePos_ == line_.size() && started_) {
      if (base::Status err = Load()) return err;
    }
    if (linePos_ == line_.size() && started_ && piece_ < count_) {
      // Whole lines whose bytes lie in the current piece go straight into
      // `out`: a line that starts there with a full line's bytes left is
      // exactly those bytes.
      const std::string& p = current_;
      const std::size_t k = std::min(n / kLineChars, (p.size() - offset_) / kLineBytes);
      if (k > 0) {
        const std::size_t at = out.size();
        out.resize(at + k * kLineChars);
        char* o = out.data() + at;
        const auto* in = reinterpret_cast<const std::uint8_t*>(p.data()) + offset_;
        for (std::size_t i = 0; i < k; ++i, in += kLineBytes) o = EncodeLine(in, kLineBytes, o);
        offset_ += k * kLineBytes;
        n -= k * kLineChars;
        continue;
      }
    }
    if (linePos_ == line_.size()) {
      base::Result<bool> more = NextLine();
      if (!more.ok()) return more.err;
      if (!more.value) return std::nullopt;
    }
    const std::size_t take = std::min(n, line_.size() - linePos_);
    out.append(line_, linePos_, take);
    linePos_ += take;
    n -= take;
  }
  return std::nullopt;
}

std::string EncodeContent(std::span<const std::uint8_t> bytes, int level) {
  std::string member = GzipMember(bytes, level);
  return Base64Lines({reinterpret_cast<const std::uint8_t*>(member.data()),
                      member.size()});
}

}  // namespace embed
