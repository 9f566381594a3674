// The content decoder streams: the base64 text is decoded a chunk at a time
// into a per-thread scratch buffer, and the inflater reads from there and
// writes straight into the result. The binary gzip stream is never held in
// memory as a whole.
//
// Errors are reported in stream order: the first thing that goes wrong,
// reading from the start of the text, is the one reported. Bytes that
// decoded before a base64 error are inflated first, so damaged gzip data
// ahead of a bad character wins; when the binary stream ends early because
// of a base64 error, that error is reported rather than "unexpected EOF".
//
// ISA-L does the inflating: it streams (libdeflate needs the whole binary
// stream in memory), tells truncation from damage from a checksum mismatch,
// checks each member's CRC-32 and length itself, and is about as fast as
// libdeflate on this content and twice as fast as zlib. Member headers are
// parsed here so that every RFC 1952 field and the reserved flags are
// handled exactly.
//
// The offset N of "flate: corrupt input before offset N" counts bytes of the
// binary gzip stream (all members) from 0, up to the byte at which the
// inflater noticed the damage.
#include "filestore/content.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "filestore/base64.h"
#include "filestore/memory.h"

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

// What one thread reuses from call to call: the binary chunk and the
// inflater's state (which is large: it holds its own window buffers).
struct Scratch {
  std::uint8_t chunk[kChunk];
  inflate_state inflater;
};

Scratch& ThreadScratch() {
  thread_local std::unique_ptr<Scratch> scratch;
  // `new Scratch` without parentheses leaves the 64 KiB chunk and the
  // inflater's windows uncleared (what make_unique_for_overwrite does, which
  // libc++ before 16 lacks).
  if (!scratch) scratch.reset(new Scratch);
  return *scratch;
}

// The binary gzip stream, decoded from the text one chunk at a time.
class Input {
 public:
  Input(Base64Decoder& b64, std::span<std::uint8_t> chunk)
      : b64_(b64), chunk_(chunk), next_(chunk.data()), end_(chunk.data()) {}

  // The decoded bytes not yet consumed; may be empty.
  std::span<const std::uint8_t> Available() const {
    return {next_, static_cast<std::size_t>(end_ - next_)};
  }
  void Consume(std::size_t n) { next_ += n; }

  // Makes bytes available if any are left; false at the end of the stream.
  bool Fill() {
    if (next_ != end_) return true;
    base_ += static_cast<std::uint64_t>(end_ - chunk_.data());
    std::size_t n = b64_.Read(chunk_);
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
    return b64_.err() ? *b64_.err() : base::UnexpectedEOFError();
  }

  // Copies the next out.size() bytes into `out`, adding them to `crc`;
  // false when the stream ends first.
  bool Read(std::span<std::uint8_t> out, std::uint32_t& crc) {
    while (!out.empty()) {
      if (!Fill()) return false;
      std::size_t k = std::min(out.size(), Available().size());
      std::memcpy(out.data(), next_, k);
      crc = crc32_gzip_refl(crc, next_, k);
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
      crc = crc32_gzip_refl(crc, next_, k);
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
      crc = crc32_gzip_refl(crc, next_, k);
      Consume(k);
      if (zero) return true;
    }
  }

 private:
  Base64Decoder& b64_;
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

 private:
  Buffer buf_;
  std::size_t size_ = 0;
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
  const std::uint8_t* p = bytes + n - 4;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::size_t InitialCapacity(std::span<const std::string_view> chunks) {
  std::uint64_t size = 0;
  for (std::string_view c : chunks) size += c.size();
  std::uint64_t binary = size / 4 * 3 + 3;  // at least the binary size
  std::optional<std::uint32_t> hint = LastMemberSize(chunks);
  if (hint && *hint <= binary * kMaxExpansion) return *hint;
  return static_cast<std::size_t>(std::min<std::uint64_t>(binary * 4, 1 << 30));
}

// Reads one member header (RFC 1952 section 2.3), leaving `in` at the
// deflate data.
base::Status ReadHeader(Input& in) {
  std::uint32_t crc = 0;
  std::uint8_t fixed[10];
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

// Inflates one member's deflate data and checks its trailer, leaving `in`
// after the trailer.
base::Status InflateMember(Input& in, Output& out, inflate_state& st) {
  isal_inflate_init(&st);
  st.crc_flag = ISAL_GZIP_NO_HDR_VER;  // CRC-32 and length checked by ISA-L
  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  for (;;) {
    auto avail = in.Available();
    const auto in_n = static_cast<std::uint32_t>(std::min(avail.size(), kMax32));
    const auto out_n = static_cast<std::uint32_t>(std::min(out.room(), kMax32));
    st.next_in = const_cast<std::uint8_t*>(avail.data());
    st.avail_in = in_n;
    st.next_out = out.end();
    st.avail_out = out_n;
    const int r = isal_inflate(&st);
    const std::size_t used = in_n - st.avail_in;
    const std::size_t made = out_n - st.avail_out;
    in.Consume(used);
    out.Advance(made);
    if (r == ISAL_INCORRECT_CHECKSUM) return base::CorruptError(kInvalidChecksum);
    if (r != ISAL_DECOMP_OK) {
      // Bytes the inflater holds in its bit buffer are not yet used.
      std::uint64_t held = st.read_in_length > 0 ? st.read_in_length / 8 : 0;
      return Corrupt(in.Offset() - std::min(held, in.Offset()));
    }
    if (st.block_state == ISAL_BLOCK_FINISH) return std::nullopt;
    if (used > 0 || made > 0) continue;
    if (out.room() == 0) {
      out.Grow();
    } else if (in.Available().empty()) {
      if (!in.Fill()) return in.Truncated();
    } else {
      // Input and room, yet no progress: the data cannot be decoded.
      return Corrupt(in.Offset());
    }
  }
}

}  // namespace

base::Result<Buffer> DecodeContent(std::string_view text) {
  return DecodeContent(std::span<const std::string_view>(&text, 1));
}

base::Result<Buffer> DecodeContent(std::span<const std::string_view> chunks) {
  if (std::all_of(chunks.begin(), chunks.end(), [](std::string_view c) {
        return c.find_first_not_of("\r\n") == std::string_view::npos;
      })) {
    return {{}, base::EOFError()};
  }
  Scratch& scratch = ThreadScratch();
  Base64Decoder b64(chunks);
  Input in(b64, scratch.chunk);
  Output out(InitialCapacity(chunks));
  do {
    if (base::Status err = ReadHeader(in)) return {{}, std::move(err)};
    if (base::Status err = InflateMember(in, out, scratch.inflater)) {
      return {{}, std::move(err)};
    }
  } while (in.Fill());
  if (b64.err()) return {{}, *b64.err()};
  return {out.Finish(), std::nullopt};
}

}  // namespace filestore
