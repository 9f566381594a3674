#include "extract/piece.h"

#include <libdeflate.h>

#include <algorithm>
#include <utility>

#include "codecs/base64.h"
#include "codecs/content.h"
#include "system/exe_text.h"

namespace extract {
namespace {

// The fixed header every member of a piece must begin with: gzip, deflate,
// no flags. The modification time, extra flags and system that follow are
// not looked at, as the sequential decoder does not look at them.
constexpr std::uint8_t kHeader[4] = {0x1f, 0x8b, 0x08, 0x00};

// A member of `piece` bytes grows, compressed, by at most a stored block's
// five bytes per 65,535 plus its header and trailer; this leaves more.
std::size_t MemberRoom(std::size_t piece) { return piece + piece / 16 + 64; }

// Characters of base64 text, line breaks included, that can hold a member
// of MemberRoom(piece) bytes in lines of 64 characters or more.
std::size_t TextRoom(std::size_t piece) {
  const std::size_t chars = (MemberRoom(piece) / 3 + 1) * 4;
  return chars + chars / 64 + 8;
}

// Room for whatever a text of TextRoom(piece) characters decodes to, with
// at least 8 bytes to spare, so that every read of the decoder has the 3
// bytes it needs.
std::size_t BinaryRoom(std::size_t piece) { return TextRoom(piece) / 4 * 3 + 8; }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::uint64_t TextLength(const records::DirFile& rec) {
  std::uint64_t n = 0;
  for (std::string_view chunk : rec.Compressed) n += chunk.size();
  return n;
}

// The first four characters of the text from `at` on that are not line
// breaks; false when the text ends first.
bool QuantumAt(const records::DirFile& rec, const std::vector<std::uint64_t>& starts,
               std::uint64_t at, char (&quantum)[4]) {
  std::size_t c = static_cast<std::size_t>(
      std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
  std::uint64_t skip = at - starts[c];
  int have = 0;
  for (; c < rec.Compressed.size() && have < 4; ++c, skip = 0) {
    std::string_view chunk = rec.Compressed[c].substr(skip);
    while (!chunk.empty() && have < 4) {
      char buf[16];
      const std::size_t n = std::min(chunk.size(), sizeof buf);
      sys::ExeTextReader::Copy(chunk.substr(0, n), buf);
      for (std::size_t i = 0; i < n && have < 4; ++i) {
        if (!IsLineBreak(buf[i])) quantum[have++] = buf[i];
      }
      chunk.remove_prefix(n);
    }
  }
  return have == 4;
}

// Where a piece's member lies in the text and its bytes in the file: the
// text from `begin` to `end` holds the member from its quantum on; `drop`
// bytes of that quantum belong to the member before, and the first
// `nextDrop` bytes of the quantum at `end` still to this one. It decodes
// to `want` bytes, which go to `fileAt`.
struct PieceBounds {
  std::uint64_t begin = 0, end = 0, fileAt = 0, want = 0;
  std::uint32_t drop = 0, nextDrop = 0;
};

// The bounds of piece `k` (below plan.count) of `rec` (whose size is not
// negative): the whole text for a file without an index, else what its
// index says; nothing when the index cannot be right.
std::optional<PieceBounds> BoundsOf(const records::DirFile& rec, const PiecePlan& plan,
                                    std::size_t k) {
  const std::uint64_t length = TextLength(rec);
  const auto size = static_cast<std::uint64_t>(rec.Size);
  PieceBounds b{.begin = 0, .end = length, .fileAt = 0, .want = size};
  if (plan.chunkStarts.empty()) return b;
  const records::Member& m = rec.Members[k];
  b.begin = k == 0 ? 0 : m.TextAt;
  b.drop = m.Drop;
  b.fileAt = m.FileAt;
  if (k + 1 != plan.count) {
    const records::Member& next = rec.Members[k + 1];
    b.end = next.TextAt;
    b.nextDrop = next.Drop;
    b.want = next.FileAt;
  }
  if (b.drop > 2 || b.nextDrop > 2 || b.end > length || b.want < b.fileAt ||
      b.want > size || (k == 0 && (b.drop != 0 || b.fileAt != 0)) ||
      m.TextAt >= b.end) {
    return std::nullopt;
  }
  b.want -= b.fileAt;
  return b;
}

}  // namespace

std::size_t PieceRoomBytes(std::size_t piece) {
  return TextRoom(piece) + BinaryRoom(piece) + piece;
}

PieceRoom CutPieceRoom(std::span<std::uint8_t> memory, std::size_t piece) {
  PieceRoom room;
  room.out = memory.first(piece);
  room.binary = memory.subspan(piece, BinaryRoom(piece));
  std::span<std::uint8_t> text =
      memory.subspan(piece + BinaryRoom(piece), TextRoom(piece));
  room.text = {reinterpret_cast<char*>(text.data()), text.size()};
  return room;
}

PiecePlan PlanPieces(const records::DirFile& rec, std::size_t piece) {
  PiecePlan plan;
  if (rec.Members.size() >= 2) {
    plan.count = rec.Members.size();
    plan.chunkStarts.reserve(rec.Compressed.size());
    std::uint64_t at = 0;
    for (std::string_view chunk : rec.Compressed) {
      plan.chunkStarts.push_back(at);
      at += chunk.size();
    }
    return plan;
  }
  const bool fits = rec.Size >= 0 &&
                    static_cast<std::uint64_t>(rec.Size) <= piece &&
                    TextLength(rec) <= TextRoom(piece);
  plan.count = fits ? 1 : 0;
  return plan;
}

PieceDecoder::PieceDecoder(PieceRoom room) : room_(room) {}

PieceDecoder::~PieceDecoder() {
  if (inflater_ != nullptr) libdeflate_free_decompressor(inflater_);
}

PieceDecoder::PieceDecoder(PieceDecoder&& other) noexcept
    : room_(other.room_), inflater_(std::exchange(other.inflater_, nullptr)) {}

PieceDecoder& PieceDecoder::operator=(PieceDecoder&& other) noexcept {
  if (this != &other) {
    if (inflater_ != nullptr) libdeflate_free_decompressor(inflater_);
    room_ = other.room_;
    inflater_ = std::exchange(other.inflater_, nullptr);
  }
  return *this;
}

bool PieceDecoder::CopyText(const records::DirFile& rec, const PiecePlan& plan,
                            std::uint64_t begin, std::uint64_t end,
                            std::size_t* size) {
  if (end < begin || end - begin > room_.text.size()) return false;
  std::size_t c = 0;
  std::uint64_t at = 0;  // where chunk c begins in the text
  if (!plan.chunkStarts.empty()) {
    c = static_cast<std::size_t>(
        std::upper_bound(plan.chunkStarts.begin(), plan.chunkStarts.end(),
                         begin) -
        plan.chunkStarts.begin() - 1);
    at = plan.chunkStarts[c];
  }
  char* out = room_.text.data();
  for (; c < rec.Compressed.size() && at < end; ++c) {
    const std::string_view chunk = rec.Compressed[c];
    const std::uint64_t from = std::max(begin, at);
    const std::uint64_t to = std::min(end, at + chunk.size());
    if (from < to) {
      sys::ExeTextReader::Copy(chunk.substr(from - at, to - from), out);
      out += to - from;
    }
    at += chunk.size();
  }
  *size = static_cast<std::size_t>(out - room_.text.data());
  return *size == end - begin;
}

bool PieceDecoder::Inflate(std::span<const std::uint8_t> member,
                           std::uint64_t want) {
  // No flags: the header is the fixed ten bytes, so libdeflate's gzip
  // decoder reads exactly what the sequential decoder reads. It checks the
  // CRC-32 and the length in the trailer; the member must end at the
  // trailer's last byte.
  if (member.size() < codecs::kGzipHeaderSize + codecs::kGzipTrailerSize || want > room_.out.size() ||
      !std::equal(std::begin(kHeader), std::end(kHeader), member.begin())) {
    return false;
  }
  if (inflater_ == nullptr) {
    inflater_ = libdeflate_alloc_decompressor();
    if (inflater_ == nullptr) return false;
  }
  std::size_t used = 0, made = 0;
  const libdeflate_result r = libdeflate_gzip_decompress_ex(
      inflater_, member.data(), member.size(), room_.out.data(),
      static_cast<std::size_t>(want), &used, &made);
  return r == LIBDEFLATE_SUCCESS && used == member.size() && made == want;
}

std::optional<DecodedPiece> PieceDecoder::Decode(const records::DirFile& rec,
                                                 const PiecePlan& plan,
                                                 std::size_t k) {
  if (k >= plan.count || rec.Size < 0) return std::nullopt;
  const std::optional<PieceBounds> bounds = BoundsOf(rec, plan, k);
  if (!bounds || bounds->want > room_.out.size()) return std::nullopt;
  const auto [begin, end, fileAt, want, drop, nextDrop] = *bounds;
  const bool last = k + 1 == plan.count;

  std::size_t chars = 0;
  if (!CopyText(rec, plan, begin, end, &chars)) return std::nullopt;
  // The first piece is read from the text's start: anything but line
  // breaks ahead of its member would stand in front of its header.
  codecs::Base64Decoder b64(std::string_view(room_.text.data(), chars));
  std::size_t n = 0;
  while (std::size_t got = b64.Read(room_.binary.subspan(n))) n += got;
  if (b64.err()) return std::nullopt;
  if (!last) {
    // Whole quanta and no padding: the text goes on after this piece.
    if (b64.clean_offset() % 4 != 0 || n != b64.clean_offset() / 4 * 3) {
      return std::nullopt;
    }
    if (nextDrop > 0) {
      char quantum[4];
      if (!QuantumAt(rec, plan.chunkStarts, end, quantum)) return std::nullopt;
      codecs::Base64Decoder tail(std::string_view(quantum, 4));
      std::uint8_t bytes[3];
      if (tail.Read(bytes) < nextDrop || tail.err()) return std::nullopt;
      if (room_.binary.size() - n < nextDrop) return std::nullopt;
      std::copy_n(bytes, nextDrop, room_.binary.begin() + n);
      n += nextDrop;
    }
  }
  if (drop > n) return std::nullopt;
  if (!Inflate(room_.binary.subspan(drop, n - drop), want)) return std::nullopt;
  return DecodedPiece{fileAt,
                      room_.out.first(static_cast<std::size_t>(want))};
}

}  // namespace extract
