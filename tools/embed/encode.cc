#include "tools/embed/encode.h"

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

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  PutLE32(out, libdeflate_crc32(0, bytes.data(), bytes.size()));
  PutLE32(out, static_cast<std::uint32_t>(bytes.size()));  // ISIZE: mod 2^32
  return out;
}

std::string Base64Lines(std::span<const std::uint8_t> data) {
  const std::size_t chars = (data.size() + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  std::string out;
  out.reserve(1 + chars + lines);
  out.push_back('\n');
  std::size_t col = 0;
  auto put = [&](char ch) {
    out.push_back(ch);
    if (++col == kLineLength) {
      out.push_back('\n');
      col = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) |
                      (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0) out.push_back('\n');
  return out;
}

std::string EncodeContent(std::span<const std::uint8_t> bytes, int level) {
  std::string member = GzipMember(bytes, level);
  return Base64Lines({reinterpret_cast<const std::uint8_t*>(member.data()),
                      member.size()});
}

}  // namespace embed
