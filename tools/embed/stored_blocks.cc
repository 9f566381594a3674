#include "tools/embed/stored_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace embed {
namespace {

// The most bytes one stored block holds (its length is a 16-bit word).
constexpr std::size_t kMaxStored = 65535;

// The value of `n` (at most 57) bits of `in` from bit `at` on, least
// significant bit first; bits past the end read as zero.
std::uint64_t PeekBits(std::span<const std::uint8_t> in, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  const std::size_t first = at / 8;
  for (std::size_t i = 0; i < 8 && first + i < in.size(); ++i) {
    v |= std::uint64_t{in[first + i]} << (8 * i);
  }
  v >>= at % 8;
  return v & ((std::uint64_t{1} << n) - 1);
}

// Deflate's bit order: values are appended least significant bit first.
class BitWriter {
 public:
  // Starts with the bytes of `prefix`, room reserved for `reserve` bytes.
  BitWriter(std::string_view prefix, std::size_t reserve) {
    out_.reserve(std::max(reserve, prefix.size()));
    out_.append(prefix);
  }
  void Put(std::uint64_t value, int n) {  // n <= 32
    acc_ |= value << filled_;
    filled_ += n;
    while (filled_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      filled_ -= 8;
    }
  }
  // Bits [from, to) of `in`.
  void Copy(std::span<const std::uint8_t> in, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < to; at += 32) {
      const int n = static_cast<int>(std::min<std::uint64_t>(32, to - at));
      Put(PeekBits(in, at, n), n);
    }
  }
  void AlignToByte() {
    if (filled_ > 0) Put(0, 8 - filled_);
  }
  // Stored blocks holding `bytes` (at least one block, even for none).
  void Stored(std::span<const std::uint8_t> bytes, bool final) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kMaxStored, bytes.size() - at);
      const bool last = at + n == bytes.size();
      Put(final && last ? 1 : 0, 1);
      Put(0, 2);  // BTYPE 00: stored
      AlignToByte();
      Put(n, 16);
      Put(~n & 0xffff, 16);
      out_.append(reinterpret_cast<const char*>(bytes.data() + at), n);
      at += n;
    } while (at < bytes.size());
  }
  // Whole bytes, at a byte boundary.
  void Bytes(std::span<const std::uint8_t> bytes) {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string Finish() {
    AlignToByte();
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int filled_ = 0;
};

struct InflateEnd {
  void operator()(z_stream* s) const { inflateEnd(s); }
};

}  // namespace

std::vector<DeflateBlock> ListBlocks(std::span<const std::uint8_t> deflate,
                                     std::span<const std::uint8_t> decoded) {
  constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
  if (deflate.size() > kMaxChunk || decoded.size() >= kMaxChunk) return {};
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return {};
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  // Decoded a window at a time, each compared with `decoded` at once, so
  // that the stream is never decoded whole beside it.
  std::vector<std::uint8_t> out(std::min<std::size_t>(decoded.size() + 1, 256 * 1024));
  zs.next_in = const_cast<Bytef*>(deflate.data());
  zs.avail_in = static_cast<uInt>(deflate.size());

  std::vector<DeflateBlock> blocks;
  std::uint64_t begin = 0;
  std::size_t out_begin = 0;
  for (;;) {
    // With Z_BLOCK, inflate stops after each block, the final one included;
    // data_type then holds the number of unused bits in the last input byte,
    // plus 128. The call after the final block skips the padding bits and
    // ends the stream.
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const std::size_t done = zs.total_out;
    const int rc = inflate(&zs, Z_BLOCK);
    const std::size_t got = zs.total_out - done;
    // More than expected, or other bytes: not the stream of `decoded`.
    if (got > decoded.size() - std::min(done, decoded.size()) ||
        !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got),
                    decoded.begin() + static_cast<std::ptrdiff_t>(done))) {
      return {};
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return {};
    if (!(zs.data_type & 128)) continue;  // input ran out inside a block
    const std::uint64_t end = zs.total_in * 8 - (zs.data_type & 63);
    blocks.push_back({begin, end, out_begin, zs.total_out - out_begin,
                      static_cast<int>(PeekBits(deflate, begin + 1, 2))});
    begin = end;
    out_begin = zs.total_out;
  }
  if (zs.avail_in != 0 || zs.total_out != decoded.size()) return {};
  return blocks;
}

std::string StoreIncompressible(std::span<const std::uint8_t> deflate,
                                std::span<const std::uint8_t> decoded,
                                std::string_view prefix, std::size_t room) {
  const std::vector<DeflateBlock> blocks = ListBlocks(deflate, decoded);
  // Stored blocks take at most 1/(kStoreBelow - 1) more than the Huffman
  // blocks they replace, plus their headers.
  BitWriter w(prefix, prefix.size() + deflate.size() + deflate.size() / (kStoreBelow - 1) +
                          (decoded.size() / kMaxStored + blocks.size() + 1) * 5 + room);
  if (blocks.empty()) {
    w.Bytes(deflate);
    return w.Finish();
  }

  auto store = [](const DeflateBlock& b) {
    if (b.type == 0) return true;
    const std::uint64_t pieces =
        std::max<std::uint64_t>(1, (b.out_size + kMaxStored - 1) / kMaxStored);
    // Header, padding (4 bits on average) and the two length words.
    const std::uint64_t stored_bits = 8 * b.out_size + 40 * pieces;
    return (b.end_bit - b.begin_bit) * kStoreBelow > stored_bits * (kStoreBelow - 1);
  };

  // Consecutive blocks to be stored are gathered into one run of bytes, so
  // that only the run's last stored block may be shorter than the maximum.
  std::size_t run_begin = 0, run_end = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DeflateBlock& b = blocks[i];
    const bool last = i + 1 == blocks.size();
    if (store(b)) {
      if (!in_run) run_begin = b.out_begin;
      in_run = true;
      run_end = b.out_begin + b.out_size;
      if (last) w.Stored(decoded.subspan(run_begin, run_end - run_begin), true);
      continue;
    }
    if (in_run) w.Stored(decoded.subspan(run_begin, run_end - run_begin), false);
    in_run = false;
    // The block as it was, its BFINAL bit set only for the stream's last.
    w.Put(last ? 1 : 0, 1);
    w.Copy(deflate, b.begin_bit + 1, b.end_bit);
  }
  return w.Finish();
}

}  // namespace embed
