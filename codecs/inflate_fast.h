// The fast way through a content text: the whole base64 text decoded into
// the scratch's memory, then each member inflated in one call of libdeflate
// straight into the result, and its CRC-32 and length trailer checked.
// libdeflate inflates whole members only; on this content it is as fast as
// ISA-L or faster and about twice as fast as zlib (decode_bench). The
// launcher links it from its static archive, so that it needs no library
// beyond the C runtime. Either function says only that the text did not
// decode this way, never why: the slow way (inflate_stream.h) finds that
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codecs/buffer.h"
#include "codecs/content_scratch.h"
#include "system/chunk_source.h"

namespace codecs::content_internal {

// Decodes the text into a buffer of its own, growing it when the last
// member's length trailer undersold the whole; nullopt when anything goes
// wrong.
std::optional<Buffer> DecodeFast(std::span<const std::string_view> chunks, Scratch& scratch);

// Decodes the text into `room`, reading the chunks through `source` when
// given; the number of bytes made, nullopt when anything goes wrong or the
// bytes do not fit. The binary stream is decoded into the scratch memory,
// never into `room`: what libdeflate reads and what it writes are always
// apart.
std::optional<std::size_t> DecodeInto(std::span<const std::string_view> chunks,
                                      std::span<std::uint8_t> room, sys::ChunkSource* source,
                                      Scratch& scratch);

}  // namespace codecs::content_internal
