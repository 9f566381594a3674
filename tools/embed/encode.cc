#include "tools/embed/encode.h"

#include "tools/embed/stored_blocks.h"

#include "filestore/base64.h"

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

constexpr std::string_view kAlphabet = filestore::kBase64Alphabet;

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
  const std::size_t chars = (data.size() + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  std::string out(1 + chars + lines, '\0');
  char* o = out.data();
  *o++ = '\n';
  // Each full line is 60 input bytes; every line (the last possibly
  // shorter) is ended by a newline.
  constexpr std::size_t kLineBytes = kLineLength / 4 * 3;
  const std::uint8_t* in = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    std::size_t take = std::min(left, kLineBytes);
    std::size_t full = take / 3 * 3;
    for (std::size_t i = 0; i < full; i += 3) {
      std::uint32_t v = (std::uint32_t{in[i]} << 16) |
                        (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      o[0] = kAlphabet[(v >> 18) & 63];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = kAlphabet[v & 63];
      o += 4;
    }
    if (std::size_t rest = take - full; rest > 0) {
      std::uint32_t v = std::uint32_t{in[full]} << 16;
      if (rest == 2) v |= std::uint32_t{in[full + 1]} << 8;
      o[0] = kAlphabet[(v >> 18) & 63];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
      o += 4;
    }
    *o++ = '\n';
    in += take;
    left -= take;
  }
  return out;
}

std::string EncodeContent(std::span<const std::uint8_t> bytes, int level) {
  std::string member = GzipMember(bytes, level);
  return Base64Lines({reinterpret_cast<const std::uint8_t*>(member.data()),
                      member.size()});
}

}  // namespace embed
