// The piece decoder against the sequential one. A file's text is decoded
// the way the launcher decodes it: every piece on its own with its member
// index, and, when any piece is refused, the whole text again with the
// streaming decoder. Whatever the text and the index, that gives the bytes
// the sequential decoder (DecodeContent) gives, or fails with its very
// error text; and when every piece is accepted, the sequential decoder
// accepts the text too, with the same bytes.
//
// Input: byte 0 chooses the block size and whether the rest is a file's
// bytes (encoded here, members and index made as the generator makes them,
// then changed in one place that bytes 1 to 4 choose) or raw material (an
// index of a few entries, then any text).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/content.h"
#include "extract/piece.h"
#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "tools/embed/encode.h"
#include "tools/embed/generate.h"

namespace {

using fuzzcheck::Check;
using records::Member;

constexpr std::size_t kPiece = 4096;

struct File {
  std::string bytes;  // what the file should hold: its size is the record's
  std::string text;
  std::vector<Member> members;
};

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t Word(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The rest of the input as a file's bytes, encoded in blocks of `block`,
// then changed in one place.
File Encoded(std::span<const std::uint8_t> in, std::size_t block) {
  File f;
  const std::uint8_t change = in.size() > 0 ? in[0] : 0;
  const std::uint32_t where = in.size() >= 5 ? Word(in.data() + 1) : 0;
  in = in.subspan(std::min<std::size_t>(5, in.size()));
  f.bytes.assign(reinterpret_cast<const char*>(in.data()), in.size());
  std::string binary;
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(block, f.bytes.size() - at);
    const std::string member =
        embed::GzipMember(Bytes(std::string_view(f.bytes).substr(at, n)), change % 7);
    sizes.push_back(member.size());
    binary += member;
    at += n;
  } while (at < f.bytes.size());
  f.members = embed::MemberIndex(sizes, block);
  f.text = embed::Base64Lines(Bytes(binary));
  switch ((change >> 4) % 6) {
    case 0:
      break;  // as made
    case 1:  // a character of the text
      if (!f.text.empty()) f.text[where % f.text.size()] ^= static_cast<char>(1 + (where >> 24) % 127);
      break;
    case 2:  // an entry's start
      if (!f.members.empty()) f.members[where % f.members.size()].TextAt += static_cast<std::int8_t>(where >> 24);
      break;
    case 3:  // an entry's drop
      if (!f.members.empty()) f.members[where % f.members.size()].Drop = (where >> 24) % 4;
      break;
    case 4:  // an entry's place in the file
      if (!f.members.empty()) f.members[where % f.members.size()].FileAt += static_cast<std::int8_t>(where >> 24);
      break;
    case 5:  // the record's size
      f.bytes.resize(f.bytes.size() + static_cast<std::int8_t>(where >> 24) % 8, 'x');
      break;
  }
  return f;
}

// Raw material: up to 7 index entries of 9 bytes, then the text.
File Raw(std::span<const std::uint8_t> in) {
  File f;
  const std::size_t count = in.empty() ? 0 : in[0] % 8;
  in = in.subspan(std::min<std::size_t>(1, in.size()));
  for (std::size_t i = 0; i < count && in.size() >= 9; ++i) {
    f.members.push_back({.TextAt = Word(in.data()) % 65536,
                         .Drop = in[4] % 4u,
                         .FileAt = Word(in.data() + 5) % 65536});
    in = in.subspan(9);
  }
  f.text.assign(reinterpret_cast<const char*>(in.data()), in.size());
  f.bytes.assign(f.members.empty() ? 0 : f.members.back().FileAt + 100, '\0');
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block = 1 + data[0] % 64 * 64;
  const File f = (data[0] & 0x80) != 0 ? Raw({data + 1, size - 1})
                                       : Encoded({data + 1, size - 1}, block);

  // The text in chunks of 100 characters, as a record holds it.
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < f.text.size(); at += 100) {
    chunks.push_back(std::string_view(f.text).substr(at, 100));
  }
  const records::DirFile rec{
      .Path = "/res/f", .Name = "f", .Size = static_cast<std::int64_t>(f.bytes.size()),
      .Mode = 0644, .ModTime = 0, .IsDir = false, .Compressed = chunks,
      .Files = {}, .Target = {}, .Members = f.members};

  std::vector<std::uint8_t> memory(extract::PieceRoomBytes(kPiece));
  extract::PieceDecoder dec(extract::CutPieceRoom(memory, kPiece));
  const extract::PiecePlan plan = extract::PlanPieces(rec, kPiece);
  std::string pieces(f.bytes.size(), '\0');
  bool all = plan.count > 0;
  for (std::size_t k = 0; k < plan.count && all; ++k) {
    std::optional<extract::DecodedPiece> got = dec.Decode(rec, plan, k);
    if (!got) {
      all = false;
      break;
    }
    Check(got->fileAt + got->bytes.size() <= pieces.size(),
          "a piece goes past the file's size");
    std::copy(got->bytes.begin(), got->bytes.end(), pieces.begin() + got->fileAt);
  }

  const base::Result<codecs::Buffer> seq = codecs::DecodeContent(f.text);
  if (all) {
    Check(seq.ok(), "every piece accepted a text the sequential decoder refuses",
          seq.ok() ? "" : seq.err->Text());
    Check(seq.value.view() == pieces, "the pieces differ from the sequential bytes");
    return 0;
  }

  // Refused somewhere: the launcher streams the whole text instead.
  std::string streamed;
  const base::Status err = codecs::DecodeContentPieces(
      chunks, 1000, nullptr, [&](std::span<const std::uint8_t> b) -> base::Status {
        streamed.append(reinterpret_cast<const char*>(b.data()), b.size());
        return std::nullopt;
      });
  if (seq.ok()) {
    // zlib, which streams, refuses some codes libdeflate takes (see
    // RefusedForLenientCode); the trailers vouch for libdeflate's bytes.
    if (err && fuzzref::RefusedForLenientCode(f.text)) return 0;
    Check(!err, "the stream refuses a text the sequential decoder accepts",
          err ? err->Text() : "");
    Check(seq.value.view() == streamed, "the stream's bytes differ");
  } else {
    Check(err.has_value() && err->Text() == seq.err->Text(),
          "the stream fails otherwise than the sequential decoder",
          err ? err->Text() : "accepted");
  }
  return 0;
}
