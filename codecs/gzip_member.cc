/*
 * Parses the framing around each member's deflate data, pulling bytes through one cursor that
 * either spans the whole stream or is refilled from base64 chunk by chunk. A caller runs
 * ReadHeader, inflates from Available() and consumes what it used, then hands its CRC and length
 * to CheckTrailer; Fill() then tells whether another member follows. The reading methods loop over
 * Fill(), so a field may straddle two chunks. Their false means only that the stream ended, and
 * Truncated() supplies the reason.
 */
#include "codecs/gzip_member.h"

#include <libdeflate.h>

#include <algorithm>
#include <string>

#include "codecs/content.h"

namespace codecs::content_internal {
namespace {

constexpr char kInvalidHeader[] = "gzip: invalid header";
constexpr char kInvalidChecksum[] = "gzip: invalid checksum";

// FTEXT (0x01) carries no meaning for decoding.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagReserved = 0xE0;

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, p, n));
}

bool Input::Fill() {
  if (next_ != end_) return true;
  if (!b64_) return false;
  // Counts the finished chunk before end_ moves, which keeps Offset() right across refills; the
  // first call adds 0, as end_ still equals chunk_.data().
  base_ += static_cast<std::uint64_t>(end_ - chunk_.data());
  std::size_t n = b64_->Read(chunk_);
  next_ = chunk_.data();
  end_ = next_ + n;
  return n > 0;
}

base::Error Input::Truncated() const {
  return b64_ && b64_->err() ? *b64_->err() : base::UnexpectedEOFError();
}

bool Input::Read(std::span<std::uint8_t> out, std::uint32_t& crc) {
  while (!out.empty()) {
    if (!Fill()) return false;
    std::size_t k = std::min(out.size(), Available().size());
    std::memcpy(out.data(), next_, k);
    crc = Crc32(crc, next_, k);
    Consume(k);
    out = out.subspan(k);
  }
  return true;
}

bool Input::Skip(std::size_t n, std::uint32_t& crc) {
  while (n > 0) {
    if (!Fill()) return false;
    std::size_t k = std::min(n, Available().size());
    crc = Crc32(crc, next_, k);
    Consume(k);
    n -= k;
  }
  return true;
}

bool Input::SkipString(std::uint32_t& crc) {
  for (;;) {
    if (!Fill()) return false;
    auto avail = Available();
    const void* zero = std::memchr(avail.data(), 0, avail.size());
    // Takes the zero byte too; without one, the whole chunk is consumed and the search goes on in
    // the next.
    std::size_t k = zero ? static_cast<const std::uint8_t*>(zero) -
                               avail.data() + 1
                         : avail.size();
    crc = Crc32(crc, next_, k);
    Consume(k);
    if (zero) return true;
  }
}

base::Status ReadHeader(Input& in) {
  std::uint32_t crc = 0;
  std::uint8_t fixed[kGzipHeaderSize];
  if (!in.Read(fixed, crc)) return in.Truncated();
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 ||
      (fixed[3] & kFlagReserved) != 0) {
    return base::CorruptError(kInvalidHeader);
  }
  const std::uint8_t flags = fixed[3];
  if (flags & kFlagExtra) {
    std::uint8_t len[2];
    // The length is little-endian: bytes 34 12 skip 0x1234 = 4660 bytes.
    if (!in.Read(len, crc) || !in.Skip(len[0] | len[1] << 8, crc)) {
      return in.Truncated();
    }
  }
  // The optional fields have no tags, so they must be taken in this order: extra, name, comment,
  // CRC.
  if ((flags & kFlagName) && !in.SkipString(crc)) return in.Truncated();
  if ((flags & kFlagComment) && !in.SkipString(crc)) return in.Truncated();
  if (flags & kFlagHeaderCrc) {
    std::uint8_t want[2];
    // The stored CRC does not cover itself, so its bytes go into a throwaway value.
    std::uint32_t ignored = 0;
    if (!in.Read(want, ignored)) return in.Truncated();
    if ((crc & 0xFFFF) != static_cast<std::uint32_t>(want[0] | want[1] << 8)) {
      return base::CorruptError(kInvalidHeader);
    }
  }
  return std::nullopt;
}

base::Status CheckTrailer(Input& in, std::uint32_t crc, std::uint64_t size) {
  std::uint8_t trailer[kGzipTrailerSize];
  std::uint32_t ignored = 0;
  if (!in.Read(trailer, ignored)) return in.Truncated();
  // The stored length is modulo 2^32: a member of 4294967301 bytes carries 5.
  if (ReadLE32(trailer) != crc || ReadLE32(trailer + 4) != static_cast<std::uint32_t>(size)) {
    return base::CorruptError(kInvalidChecksum);
  }
  return std::nullopt;
}

base::Error CorruptAt(std::uint64_t offset) {
  return base::CorruptError("flate: corrupt input before offset " +
                            std::to_string(offset));
}

}  // namespace codecs::content_internal
