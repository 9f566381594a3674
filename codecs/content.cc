// The content decoder has two ways through a text.
//
// The fast one, taken first (inflate_fast.h), decodes the whole base64 text
// into the caller's scratch (content_scratch.h), then inflates each member
// in one call of libdeflate straight into the result.
//
// The slow one (inflate_stream.h) runs only when the fast one failed, and
// only to find out what went wrong: it streams, with zlib, and reports the
// first thing that goes wrong reading from the start of the text. Should it
// decode a text the fast one refused, its bytes are the result.
//
// Member headers and trailers are parsed by one parser for both ways
// (gzip_member.h); the result is sized as content_output.h says.
#include "codecs/content.h"

#include <algorithm>
#include <optional>

#include "codecs/content_output.h"
#include "codecs/content_scratch.h"
#include "codecs/inflate_fast.h"
#include "codecs/inflate_stream.h"

namespace codecs {
namespace {

using namespace content_internal;

bool OnlyLineBreaks(std::span<const std::string_view> chunks) {
  return std::all_of(chunks.begin(), chunks.end(), [](std::string_view c) {
    return c.find_first_not_of("\r\n") == std::string_view::npos;
  });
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
    sys::ChunkSource* source, ContentScratch& scratch) {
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
                                 std::size_t piece, sys::ChunkSource* source,
                                 const ContentSink& sink) {
  if (OnlyLineBreaks(chunks)) return base::EOFError();
  return DecodePieces(chunks, std::max<std::size_t>(piece, 1), source, sink);
}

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

}  // namespace codecs
