// The content decoder has two ways through a text.
//
// The fast one, taken first, decodes the whole base64 text into the
// caller's scratch pages, then inflates each member in one call of libdeflate
// straight into the result, growing it when the last member's length
// trailer undersold the whole, and checks each member's CRC-32 and length
// trailer. libdeflate inflates whole members only; on this content it is as
// fast as ISA-L or faster and about twice as fast as zlib (decode_bench).
// The launcher links it from its static archive, so that it needs no
// library beyond the C runtime.
//
// The slow one runs only when the fast one failed, and only to find out
// what went wrong: it streams, decoding the base64 text a chunk at a time
// and inflating with zlib (also linked from its static archive), so that it
// reports the first thing that goes wrong reading from the start of the
// text, at the offset where it went wrong. Bytes that decoded before a
// base64 error are inflated first, so damaged gzip data ahead of a bad
// character wins; when the binary stream ends early because of a base64
// error, that error is reported rather than "unexpected EOF". Should the
// slow way decode a text the fast one refused, its bytes are the result.
//
// Member headers are parsed here, by one parser for both ways, so that
// every RFC 1952 field and the reserved flags are handled exactly.
//
// The offset N of "flate: corrupt input before offset N" counts bytes of the
// binary gzip stream (all members) from 0, up to the byte at which zlib
// noticed the damage (zlib holds fewer than eight bits it has not used).
#include "codecs/content.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "codecs/base64.h"
#include "system/memory.h"

namespace filestore {

using base::Error;

namespace {

constexpr char kInvalidHeader[] = "gzip: invalid header";
constexpr char kInvalidChecksum[] = "gzip: invalid checksum";

constexpr std::size_t kChunk = 64 * 1024;
// Deflate expands its input at most about 1032 times (a 258-byte match in
// two bits); a length trailer beyond that is not trusted for sizing.
constexpr std::uint64_t kMaxExpansion = 1032;

// FTEXT (0x01) carries no meaning for decoding.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagReserved = 0xE0;

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(libdeflate_crc32(crc, p, n));
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const {
    libdeflate_free_decompressor(d);
  }
};

// The fast way's binary stream: pages of their own, outside the heap, so
// that growing it leaves no freed block behind among the results a store
// keeps on the heap.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { Unmap(); }

  std::span<std::uint8_t> span() { return {data_, size_}; }

  // Makes room for at least `size` bytes; what was held is lost. The pages
  // start at a large-page boundary, and their number at least doubles, so
  // that a run of ever larger texts maps fresh pages only a few times.
  void Reserve(std::size_t size) {
    if (size <= size_) return;
    constexpr std::size_t kLarge = kLargePage;
    const std::size_t want = (std::max(size, 2 * size_) + kLarge - 1) / kLarge * kLarge;
    Unmap();
    void* p = mmap(nullptr, want + kLarge, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Trims the mapping to `want` bytes from a large-page boundary.
    auto* raw = static_cast<std::uint8_t*>(p);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    auto* start = raw + ((kLarge - at % kLarge) % kLarge);
    if (start > raw) munmap(raw, static_cast<std::size_t>(start - raw));
    const std::size_t after = static_cast<std::size_t>(raw + want + kLarge - (start + want));
    if (after > 0) munmap(start + want, after);
    data_ = start;
    size_ = want;
    // Only what this text needs is mapped now; the rest when it is used.
    AdviseFill({data_, (size + kLarge - 1) / kLarge * kLarge});
  }

 private:
  void Unmap() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// What a scratch holds: the fast way's whole binary stream and libdeflate's
// decompressor, the slow way's binary chunk.
struct ContentScratch::Parts {
  Pages binary;
  // The binary stream of a small text (below kSmallStream), on the heap: its
  // pages are mapped only as far as the largest such stream reached.
  std::unique_ptr<std::uint8_t[]> small;
  std::size_t smallSize = 0;
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater;
  std::uint8_t chunk[kChunk];
};

ContentScratch::ContentScratch() noexcept = default;
ContentScratch::~ContentScratch() = default;

ContentScratch::Parts& ContentScratch::parts() {
  // `new Parts` without parentheses leaves the 64 KiB chunk and the
  // inflater's windows uncleared (what make_unique_for_overwrite does, which
  // libc++ before 16 lacks).
  if (!parts_) parts_.reset(new Parts);
  return *parts_;
}

namespace {

using Scratch = ContentScratch::Parts;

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
  bool Fill() {
    if (next_ != end_) return true;
    if (!b64_) return false;
    base_ += static_cast<std::uint64_t>(end_ - chunk_.data());
    std::size_t n = b64_->Read(chunk_);
    next_ = chunk_.data();
    end_ = next_ + n;
    return n > 0;
  }

  // Offset in the binary stream of the next unconsumed byte.
  std::uint64_t Offset() const {
    return base_ + static_cast<std::uint64_t>(next_ - chunk_.data());
  }

  // Why the stream ended: the base64 error, or "unexpected EOF" when the
  // text was well formed but too short.
  Error Truncated() const {
    return b64_ && b64_->err() ? *b64_->err() : base::UnexpectedEOFError();
  }

  // Copies the next out.size() bytes into `out`, adding them to `crc`;
  // false when the stream ends first.
  bool Read(std::span<std::uint8_t> out, std::uint32_t& crc) {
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

  // Skips `n` bytes, adding them to `crc`; false when the stream ends first.
  bool Skip(std::size_t n, std::uint32_t& crc) {
    while (n > 0) {
      if (!Fill()) return false;
      std::size_t k = std::min(n, Available().size());
      crc = Crc32(crc, next_, k);
      Consume(k);
      n -= k;
    }
    return true;
  }

  // Skips up to and including the next zero byte, adding the bytes to
  // `crc`; false when the stream ends first.
  bool SkipString(std::uint32_t& crc) {
    for (;;) {
      if (!Fill()) return false;
      auto avail = Available();
      const void* zero = std::memchr(avail.data(), 0, avail.size());
      std::size_t k = zero ? static_cast<const std::uint8_t*>(zero) -
                                 avail.data() + 1
                           : avail.size();
      crc = Crc32(crc, next_, k);
      Consume(k);
      if (zero) return true;
    }
  }

 private:
  Base64Decoder* b64_ = nullptr;  // none when the stream is held whole
  std::span<std::uint8_t> chunk_;
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t base_ = 0;  // offset of chunk_[0] in the binary stream
};

// The decoded bytes, in a buffer sized up front and grown only when the
// size guess was short.
class Output {
 public:
  explicit Output(std::size_t capacity)
      : buf_(Buffer::Uninitialized(capacity)) {
    // The size is (nearly always) exact: map the buffer up front, a large
    // one in large pages from end to end.
    AdviseFill(buf_.block());
  }

  std::uint8_t* end() { return buf_.data() + size_; }
  std::size_t room() const { return buf_.size() - size_; }
  void Advance(std::size_t n) { size_ += n; }

  void Grow() {
    std::size_t capacity = std::max(buf_.size() * 2, buf_.size() + kChunk);
    Buffer bigger = Buffer::Uninitialized(capacity);
    if (size_ > 0) std::memcpy(bigger.data(), buf_.data(), size_);
    buf_ = std::move(bigger);
  }

  Buffer Finish() {
    buf_.Shrink(size_);
    return std::move(buf_);
  }

  // Never: the bytes only go into the buffer.
  bool Failed() const { return false; }

 private:
  Buffer buf_;
  std::size_t size_ = 0;
};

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

// The length trailer of the text's last member, read from the last eight
// base64 characters. Only a hint for sizing: it is unchecked here.
std::optional<std::uint32_t> LastMemberSize(
    std::span<const std::string_view> chunks) {
  char tail[8];
  int need = 8;
  for (std::size_t k = chunks.size(); need > 0 && k > 0;) {
    std::string_view text = chunks[--k];
    for (std::size_t i = text.size(); need > 0 && i > 0;) {
      char c = text[--i];
      if (c != '\r' && c != '\n') tail[--need] = c;
    }
  }
  if (need > 0) return std::nullopt;
  Base64Decoder b64(std::string_view(tail, sizeof tail));
  std::uint8_t bytes[6];
  std::size_t n = b64.Read(bytes);
  if (n < 4 || b64.err()) return std::nullopt;
  return ReadLE32(bytes + n - 4);
}

// At least the size of the binary stream the text decodes to.
std::size_t MaxBinarySize(std::span<const std::string_view> chunks) {
  std::size_t size = 0;
  for (std::string_view c : chunks) size += c.size();
  return size / 4 * 3 + 3;
}

std::size_t InitialCapacity(std::span<const std::string_view> chunks) {
  std::uint64_t binary = MaxBinarySize(chunks);
  std::optional<std::uint32_t> hint = LastMemberSize(chunks);
  if (hint && *hint <= binary * kMaxExpansion) return *hint;
  return static_cast<std::size_t>(std::min<std::uint64_t>(binary * 4, 1 << 30));
}

// Reads one member header (RFC 1952 section 2.3), leaving `in` at the
// deflate data.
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
    if (!in.Read(len, crc) || !in.Skip(len[0] | len[1] << 8, crc)) {
      return in.Truncated();
    }
  }
  if ((flags & kFlagName) && !in.SkipString(crc)) return in.Truncated();
  if ((flags & kFlagComment) && !in.SkipString(crc)) return in.Truncated();
  if (flags & kFlagHeaderCrc) {
    std::uint8_t want[2];
    std::uint32_t ignored = 0;
    if (!in.Read(want, ignored)) return in.Truncated();
    if ((crc & 0xFFFF) != static_cast<std::uint32_t>(want[0] | want[1] << 8)) {
      return base::CorruptError(kInvalidHeader);
    }
  }
  return std::nullopt;
}

Error Corrupt(std::uint64_t offset) {
  return base::CorruptError("flate: corrupt input before offset " +
                            std::to_string(offset));
}

// Reads a member's trailer and checks it against the CRC-32 and length of
// what its deflate data gave.
base::Status CheckTrailer(Input& in, std::uint32_t crc, std::uint64_t size) {
  std::uint8_t trailer[kGzipTrailerSize];
  std::uint32_t ignored = 0;
  if (!in.Read(trailer, ignored)) return in.Truncated();
  if (ReadLE32(trailer) != crc || ReadLE32(trailer + 4) != static_cast<std::uint32_t>(size)) {
    return base::CorruptError(kInvalidChecksum);
  }
  return std::nullopt;
}

// The fast way: inflates the member whose deflate data starts `in` with
// libdeflate, growing `out` as needed, and checks its trailer; false on any
// failure, whatever it is.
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

// Decodes the text the fast way; nullopt when anything goes wrong.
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
  if (!scratch.inflater) {
    scratch.inflater.reset(libdeflate_alloc_decompressor());
    if (!scratch.inflater) throw std::bad_alloc();
  }
  // No member grows past what deflate can make of the whole stream.
  const std::uint64_t max_size = static_cast<std::uint64_t>(n) * kMaxExpansion + kChunk;
  Input in(std::span<const std::uint8_t>(room.data(), n));
  Output out(InitialCapacity(chunks));
  do {
    if (ReadHeader(in)) return std::nullopt;
    if (!InflateWhole(in, out, scratch.inflater.get(), max_size)) return std::nullopt;
  } while (in.Fill());
  return out.Finish();
}

struct EndInflate {
  void operator()(z_stream* z) const { inflateEnd(z); }
};

// The slow way: inflates one member's deflate data with zlib and checks its
// trailer, leaving `in` after the trailer.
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
    if (r != Z_OK && r != Z_BUF_ERROR) return Corrupt(in.Offset());
    if (used > 0 || made > 0 || out.room() == 0) continue;
    if (in.Available().empty()) {
      if (!in.Fill()) return in.Truncated();
    } else {
      // Input and room, yet no progress: the data cannot be decoded.
      return Corrupt(in.Offset());
    }
  }
}

thread_local std::uint64_t slow_decodes = 0;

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

// Decodes the text the slow way, handing the bytes to the sink in pieces.
base::Status DecodePieces(std::span<const std::string_view> chunks,
                          std::size_t piece, ChunkSource* source,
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

// Below this size a binary stream is decoded into heap memory the scratch
// keeps (mapped only as far as the largest such stream reached); from it on
// into the scratch's pages.
constexpr std::size_t kSmallStream = std::size_t{1} << 20;

bool OnlyLineBreaks(std::span<const std::string_view> chunks) {
  return std::all_of(chunks.begin(), chunks.end(), [](std::string_view c) {
    return c.find_first_not_of("\r\n") == std::string_view::npos;
  });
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

// The fast way into `room`; nullopt when anything goes wrong or the bytes
// do not fit. The binary stream is decoded into the scratch
// memory, never into `room`: what libdeflate reads and what it writes are
// always apart.
std::optional<std::size_t> DecodeInto(std::span<const std::string_view> chunks,
                                      std::span<std::uint8_t> room,
                                      ChunkSource* source, Scratch& scratch) {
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
  if (!scratch.inflater) {
    scratch.inflater.reset(libdeflate_alloc_decompressor());
    if (!scratch.inflater) throw std::bad_alloc();
  }
  Input in(binary.first(n));
  std::size_t size = 0;
  do {
    if (ReadHeader(in)) return std::nullopt;
    std::optional<std::size_t> made =
        InflateInto(in, room.subspan(size), scratch.inflater.get());
    if (!made) return std::nullopt;
    size += *made;
  } while (in.Fill());
  return size;
}

}  // namespace

std::size_t RoomFor(std::span<const std::string_view> chunks,
                    std::int64_t size) {
  const std::uint64_t most = (MaxBinarySize(chunks) + 1) * kMaxExpansion;
  const std::uint64_t want = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return static_cast<std::size_t>(std::min(want, most));
}

base::Result<PlacedContent> DecodeContentInto(
    std::span<const std::string_view> chunks, std::span<std::uint8_t> room,
    ChunkSource* source, ContentScratch& scratch) {
  if (std::optional<std::size_t> made =
          DecodeInto(chunks, room, source, scratch.parts())) {
    return {{.inRoom = true, .size = *made, .own = {}}, std::nullopt};
  }
  base::Result<Buffer> again = DecodeContent(chunks, scratch);
  if (!again.ok()) return {{}, std::move(again.err)};
  const std::size_t got = again.value.size();
  return {{.inRoom = false, .size = got, .own = std::move(again.value)},
          std::nullopt};
}

base::Status DecodeContentPieces(std::span<const std::string_view> chunks,
                                 std::size_t piece, ChunkSource* source,
                                 const ContentSink& sink) {
  if (OnlyLineBreaks(chunks)) return base::EOFError();
  return DecodePieces(chunks, std::max<std::size_t>(piece, 1), source, sink);
}

std::uint64_t content_internal::SlowDecodes() { return slow_decodes; }

base::Result<Buffer> DecodeContent(std::string_view text) {
  return DecodeContent(std::span<const std::string_view>(&text, 1));
}

base::Result<Buffer> DecodeContent(std::span<const std::string_view> chunks) {
  ContentScratch scratch;
  return DecodeContent(chunks, scratch);
}

base::Result<Buffer> DecodeContent(std::span<const std::string_view> chunks,
                                   ContentScratch& reused) {
  if (OnlyLineBreaks(chunks)) return {{}, base::EOFError()};
  Scratch& scratch = reused.parts();
  if (std::optional<Buffer> fast = DecodeFast(chunks, scratch)) {
    return {std::move(*fast), std::nullopt};
  }
  return DecodeStreaming(chunks, scratch);
}

}  // namespace filestore
