#include "codecs/inflate_fast.h"

#include <libdeflate.h>

#include "codecs/base64.h"
#include "codecs/content_output.h"
#include "codecs/gzip_member.h"

namespace codecs::content_internal {
namespace {

// Inflates the member whose deflate data starts `in` with libdeflate,
// growing `out` as needed, and checks its trailer; false on any failure,
// whatever it is.
bool InflateWhole(Input& in, Output& out, libdeflate_decompressor* d,
                  std::uint64_t max_size) {
  const auto avail = in.Available();
  for (;;) {
    std::size_t used = 0, made = 0;
    const libdeflate_result r = libdeflate_deflate_decompress_ex(
        d, avail.data(), avail.size(), out.end(), out.room(), &used, &made);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && out.room() < max_size) {
      out.Grow();
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) return false;
    in.Consume(used);
    const std::uint32_t crc = Crc32(0, out.end(), made);
    if (CheckTrailer(in, crc, made)) return false;
    out.Advance(made);
    return true;
  }
}

// Inflates the member whose deflate data starts `in` with libdeflate into
// `out` and checks its trailer; the number of bytes made, nullopt on any
// failure (out of room included).
std::optional<std::size_t> InflateInto(Input& in, std::span<std::uint8_t> out,
                                       libdeflate_decompressor* d) {
  const auto avail = in.Available();
  std::size_t used = 0, made = 0;
  const libdeflate_result r = libdeflate_deflate_decompress_ex(
      d, avail.data(), avail.size(), out.data(), out.size(), &used, &made);
  if (r != LIBDEFLATE_SUCCESS) return std::nullopt;
  in.Consume(used);
  const std::uint32_t crc = Crc32(0, out.data(), made);
  if (CheckTrailer(in, crc, made)) return std::nullopt;
  return made;
}

}  // namespace

std::optional<Buffer> DecodeFast(std::span<const std::string_view> chunks,
                                 Scratch& scratch) {
  // One byte more than the binary stream can hold, so that the last Read
  // has room and returns 0 only at the end.
  scratch.binary.Reserve(MaxBinarySize(chunks) + 1);
  Base64Decoder b64(chunks);
  std::span<std::uint8_t> room = scratch.binary.span();
  std::size_t n = 0;
  while (std::size_t k = b64.Read(room.subspan(n))) n += k;
  if (b64.err()) return std::nullopt;
  libdeflate_decompressor* inflater = scratch.Inflater();
  // No member grows past what deflate can make of the whole stream.
  const std::uint64_t max_size = static_cast<std::uint64_t>(n) * kMaxExpansion + kChunk;
  Input in(std::span<const std::uint8_t>(room.data(), n));
  Output out(InitialCapacity(chunks));
  do {
    if (ReadHeader(in)) return std::nullopt;
    if (!InflateWhole(in, out, inflater, max_size)) return std::nullopt;
  } while (in.Fill());
  return out.Finish();
}

std::optional<std::size_t> DecodeInto(std::span<const std::string_view> chunks,
                                      std::span<std::uint8_t> room,
                                      sys::ChunkSource* source, Scratch& scratch) {
  // One byte more than the binary stream can hold, so that the last Read
  // has room and returns 0 only at the end.
  const std::size_t bound = MaxBinarySize(chunks) + 1;
  std::span<std::uint8_t> binary;
  if (bound < kSmallStream) {
    if (scratch.smallSize < bound) {
      scratch.small.reset(new std::uint8_t[kSmallStream]);
      scratch.smallSize = kSmallStream;
    }
    binary = {scratch.small.get(), bound};
  } else {
    scratch.binary.Reserve(bound);
    binary = scratch.binary.span();
  }
  Base64Decoder b64(chunks, source);
  std::size_t n = 0;
  while (std::size_t k = b64.Read(binary.subspan(n))) n += k;
  // No bytes and no error: a text of line breaks only, which the slow way
  // names ("EOF"). Found here rather than by looking at the text first, so
  // that only the source reads it.
  if (b64.err() || n == 0) return std::nullopt;
  libdeflate_decompressor* inflater = scratch.Inflater();
  Input in(binary.first(n));
  std::size_t size = 0;
  do {
    if (ReadHeader(in)) return std::nullopt;
    std::optional<std::size_t> made = InflateInto(in, room.subspan(size), inflater);
    if (!made) return std::nullopt;
    size += *made;
  } while (in.Fill());
  return size;
}

}  // namespace codecs::content_internal
