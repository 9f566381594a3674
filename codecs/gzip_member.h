// The framing of the gzip members in a content text (RFC 1952): the binary
// stream they are read from, a member's header and its trailer. One parser
// for both ways through a text (content.cc), so that every header field and
// the reserved flags are handled exactly alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/error.h"
#include "codecs/base64.h"

namespace codecs::content_internal {

// The size of a chunk of the binary stream decoded at a time (the slow
// ways), and of the least a growing output grows by.
inline constexpr std::size_t kChunk = 64 * 1024;

// Adds `n` bytes at `p` to the CRC-32 `crc` (libdeflate's).
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n);

// The binary gzip stream: decoded from the text one chunk at a time (the
// slow way), or held whole (the fast way).
class Input {
 public:
  Input(Base64Decoder& b64, std::span<std::uint8_t> chunk)
      : b64_(&b64), chunk_(chunk), next_(chunk.data()), end_(chunk.data()) {}
  explicit Input(std::span<const std::uint8_t> whole)
      : next_(whole.data()), end_(whole.data() + whole.size()) {}

  // The decoded bytes not yet consumed; may be empty.
  std::span<const std::uint8_t> Available() const {
    return {next_, static_cast<std::size_t>(end_ - next_)};
  }
  void Consume(std::size_t n) { next_ += n; }

  // Makes bytes available if any are left; false at the end of the stream.
  bool Fill();

  // Offset in the binary stream of the next unconsumed byte.
  std::uint64_t Offset() const {
    return base_ + static_cast<std::uint64_t>(next_ - chunk_.data());
  }

  // Why the stream ended: the base64 error, or "unexpected EOF" when the
  // text was well formed but too short.
  base::Error Truncated() const;

  // Copies the next out.size() bytes into `out`, adding them to `crc`;
  // false when the stream ends first.
  bool Read(std::span<std::uint8_t> out, std::uint32_t& crc);

  // Skips `n` bytes, adding them to `crc`; false when the stream ends first.
  bool Skip(std::size_t n, std::uint32_t& crc);

  // Skips up to and including the next zero byte, adding the bytes to
  // `crc`; false when the stream ends first.
  bool SkipString(std::uint32_t& crc);

 private:
  Base64Decoder* b64_ = nullptr;  // none when the stream is held whole
  std::span<std::uint8_t> chunk_;
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t base_ = 0;  // offset of chunk_[0] in the binary stream
};

// Reads one member header (RFC 1952 section 2.3), leaving `in` at the
// deflate data: "gzip: invalid header" for a member that does not begin
// 1f 8b 08, sets a reserved flag or fails its header CRC, Truncated() for
// one cut short.
base::Status ReadHeader(Input& in);

// Reads a member's trailer and checks it against the CRC-32 and length of
// what its deflate data gave: "gzip: invalid checksum", or Truncated().
base::Status CheckTrailer(Input& in, std::uint32_t crc, std::uint64_t size);

// "flate: corrupt input before offset N".
base::Error CorruptAt(std::uint64_t offset);

}  // namespace codecs::content_internal
