// The slow way through a content text, which streams: the base64 text
// decoded a chunk at a time and inflated with zlib (also linked from its
// static archive), so that it reports the first thing that goes wrong
// reading from the start of the text, at the offset where it went wrong.
// Bytes that decoded before a base64 error are inflated first, so damaged
// gzip data ahead of a bad character wins; when the binary stream ends
// early because of a base64 error, that error is reported rather than
// "unexpected EOF".
//
// The offset N of "flate: corrupt input before offset N" counts bytes of the
// binary gzip stream (all members) from 0, up to the byte at which zlib
// noticed the damage (zlib holds fewer than eight bits it has not used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "codecs/buffer.h"
#include "codecs/content.h"
#include "codecs/content_scratch.h"
#include "system/chunk_source.h"

namespace codecs::content_internal {

// Decodes the text into a buffer of its own, the way DecodeContent
// describes, with the scratch's chunk; counted in SlowDecodes.
base::Result<Buffer> DecodeStreaming(std::span<const std::string_view> chunks,
                                     Scratch& scratch);

// Decodes the text, reading it through `source` when given, and hands the
// bytes to `sink` in pieces of `piece` bytes (DecodeContentPieces).
base::Status DecodePieces(std::span<const std::string_view> chunks, std::size_t piece,
                          sys::ChunkSource* source, const ContentSink& sink);

}  // namespace codecs::content_internal
