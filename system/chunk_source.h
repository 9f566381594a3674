// How a reader of the embedded text gets a chunk's characters: from the
// chunk's own memory, or from elsewhere (the executable's file, see
// exe_text.h). The decoders take a source; the system layer provides one.
#pragma once

#include <string_view>

namespace sys {

// Where a decoder over chunks takes each chunk's characters from, when not
// straight from the chunk's own memory.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The characters of a non-empty prefix of `chunk` (itself not empty):
  // those characters of `chunk` itself, or a copy of exactly them, which
  // stays valid until the next call on this source. The decoder asks again
  // for what is left of the chunk.
  virtual std::string_view Load(std::string_view chunk) = 0;
};

}  // namespace sys
