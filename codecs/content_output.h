// Where the decoders put a whole text's bytes, and how large it is made
// before anything is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "codecs/buffer.h"

namespace codecs::content_internal {

// Deflate expands its input at most about 1032 times (a 258-byte match in
// two bits); a length trailer beyond that is not trusted for sizing.
inline constexpr std::uint64_t kMaxExpansion = 1032;

// At least the size of the binary stream the text of `chunks` decodes to.
std::size_t MaxBinarySize(std::span<const std::string_view> chunks);

// What to size a text's result to at first: the length trailer of its last
// member when the text could hold that much, else a guess from the text's
// length.
std::size_t InitialCapacity(std::span<const std::string_view> chunks);

// The decoded bytes, in a buffer sized up front and grown only when the
// size guess was short.
class Output {
 public:
  // The size is (nearly always) exact: the buffer is mapped up front, a
  // large one in large pages from end to end.
  explicit Output(std::size_t capacity);

  std::uint8_t* end() { return buf_.data() + size_; }
  std::size_t room() const { return buf_.size() - size_; }
  void Advance(std::size_t n) { size_ += n; }

  // Makes more room, keeping the bytes held.
  void Grow();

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

}  // namespace codecs::content_internal
