/*
 * Chooses a starting size for decoded content and holds the bytes as they arrive. InitialCapacity
 * weighs the last member's length trailer against what the text could expand to. Output counts
 * bytes written at end() through Advance, and Grow moves them into a larger buffer.
 */
#include "codecs/content_output.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codecs/base64.h"
#include "codecs/content.h"
#include "codecs/gzip_member.h"
#include "system/memory.h"

namespace codecs::content_internal {
namespace {

// The length trailer of the text's last member, read from the last eight
// base64 characters. Only a hint for sizing: it is unchecked here.
std::optional<std::uint32_t> LastMemberSize(
    std::span<const std::string_view> chunks) {
  char tail[8];
  int need = 8;
  for (std::size_t k = chunks.size(); need > 0 && k > 0;) {
    std::string_view text = chunks[--k];
    // Fills tail from its end, so the eight characters may span chunks and line breaks.
    for (std::size_t i = text.size(); need > 0 && i > 0;) {
      char c = text[--i];
      if (c != '\r' && c != '\n') tail[--need] = c;
    }
  }
  if (need > 0) return std::nullopt;
  Base64Decoder b64(std::string_view(tail, sizeof tail));
  std::uint8_t bytes[6];
  std::size_t n = b64.Read(bytes);
  // Padding leaves four to six bytes; the trailer is the last four.
  if (n < 4 || b64.err()) return std::nullopt;
  return ReadLE32(bytes + n - 4);
}

}  // namespace

std::size_t MaxBinarySize(std::span<const std::string_view> chunks) {
  std::size_t size = 0;
  for (std::string_view c : chunks) size += c.size();
  // Adding 3 covers the division's remainder: 10 characters give 9.
  return size / 4 * 3 + 3;
}

std::size_t InitialCapacity(std::span<const std::string_view> chunks) {
  std::uint64_t binary = MaxBinarySize(chunks);
  std::optional<std::uint32_t> hint = LastMemberSize(chunks);
  if (hint && *hint <= binary * kMaxExpansion) return *hint;
  return static_cast<std::size_t>(std::min<std::uint64_t>(binary * 4, 1 << 30));
}

Output::Output(std::size_t capacity) : buf_(Buffer::Uninitialized(capacity)) {
  sys::AdviseFill(buf_.block());
}

void Output::Grow() {
  // Doubling alone would leave a zero capacity at zero.
  std::size_t capacity = std::max(buf_.size() * 2, buf_.size() + kChunk);
  Buffer bigger = Buffer::Uninitialized(capacity);
  if (size_ > 0) std::memcpy(bigger.data(), buf_.data(), size_);
  // Pointers taken from end() earlier are stale after this.
  buf_ = std::move(bigger);
}

}  // namespace codecs::content_internal
