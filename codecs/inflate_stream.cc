#include "codecs/inflate_stream.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "codecs/base64.h"
#include "codecs/content_output.h"
#include "codecs/gzip_member.h"

namespace codecs::content_internal {
namespace {

// The decoded bytes handed to a sink a piece at a time: a buffer of one
// piece, handed over whenever it is full (Grow) and at the end (Finish).
// The sink's first error is kept and stops everything after it.
class PieceOutput {
 public:
  PieceOutput(std::size_t piece, const ContentSink& sink)
      : buf_(new std::uint8_t[piece]), capacity_(piece), sink_(sink) {}

  std::uint8_t* end() { return buf_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void Advance(std::size_t n) { size_ += n; }
  void Grow() { Flush(); }
  base::Status Finish() {
    Flush();
    return err_;
  }
  bool Failed() const { return err_.has_value(); }

 private:
  void Flush() {
    if (!err_ && size_ > 0) err_ = sink_({buf_.get(), size_});
    size_ = 0;
  }
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  const ContentSink& sink_;
  base::Status err_;
};

struct EndInflate {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// Inflates one member's deflate data with zlib and checks its trailer,
// leaving `in` after the trailer.
template <typename Out>
base::Status InflateStreaming(Input& in, Out& out, z_stream& z) {
  if (inflateReset(&z) != Z_OK) throw std::bad_alloc();
  constexpr std::size_t kMax32 = std::numeric_limits<uInt>::max();
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (;;) {
    // zlib takes no null output pointer, which an empty buffer has.
    if (out.room() == 0) out.Grow();
    auto avail = in.Available();
    const auto in_n = static_cast<uInt>(std::min(avail.size(), kMax32));
    const auto out_n = static_cast<uInt>(std::min(out.room(), kMax32));
    z.next_in = const_cast<std::uint8_t*>(avail.data());
    z.avail_in = in_n;
    z.next_out = out.end();
    z.avail_out = out_n;
    const int r = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = in_n - z.avail_in;
    const std::size_t made = out_n - z.avail_out;
    crc = Crc32(crc, out.end(), made);
    size += made;
    in.Consume(used);
    out.Advance(made);
    if (out.Failed()) return std::nullopt;
    if (r == Z_STREAM_END) return CheckTrailer(in, crc, size);
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    // zlib holds fewer than eight bits it has not used: the damage is in
    // the last byte it took.
    if (r != Z_OK && r != Z_BUF_ERROR) return CorruptAt(in.Offset());
    if (used > 0 || made > 0 || out.room() == 0) continue;
    if (in.Available().empty()) {
      if (!in.Fill()) return in.Truncated();
    } else {
      // Input and room, yet no progress: the data cannot be decoded.
      return CorruptAt(in.Offset());
    }
  }
}

thread_local std::uint64_t slow_decodes = 0;

}  // namespace

base::Result<Buffer> DecodeStreaming(std::span<const std::string_view> chunks,
                                     Scratch& scratch) {
  ++slow_decodes;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, EndInflate> end(&z);
  Base64Decoder b64(chunks);
  Input in(b64, scratch.chunk);
  Output out(InitialCapacity(chunks));
  do {
    if (base::Status err = ReadHeader(in)) return {{}, std::move(err)};
    if (base::Status err = InflateStreaming(in, out, z)) {
      return {{}, std::move(err)};
    }
  } while (in.Fill());
  if (b64.err()) return {{}, *b64.err()};
  return {out.Finish(), std::nullopt};
}

base::Status DecodePieces(std::span<const std::string_view> chunks,
                          std::size_t piece, sys::ChunkSource* source,
                          const ContentSink& sink) {
  const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk]);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, EndInflate> end(&z);
  Base64Decoder b64(chunks, source);
  Input in(b64, {chunk.get(), kChunk});
  PieceOutput out(piece, sink);
  do {
    if (base::Status err = ReadHeader(in)) return err;
    if (base::Status err = InflateStreaming(in, out, z)) return err;
    if (out.Failed()) return out.Finish();
  } while (in.Fill());
  if (b64.err()) return *b64.err();
  return out.Finish();
}

std::uint64_t SlowDecodes() { return slow_decodes; }

}  // namespace codecs::content_internal
