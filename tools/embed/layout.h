// Where a tree's text goes: the chunks a file's text is cut into, the
// member index of a file of several gzip members, and the files' chunks
// spread over the main file's chunk array or the parts'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "records/records.h"
#include "tools/embed/record.h"

namespace embed {

// The lengths of the chunks, in order, that the content text of a gzip
// member of `memberSize` bytes (Base64Lines of it, see encode.h) is cut
// into: each at most `max` bytes (at least 1), and ending just after the
// last line break within that reach, where there is one. Worked out from
// the text's fixed layout, without making the text.
std::vector<std::size_t> ChunkLengths(std::size_t memberSize, std::size_t max);

// The member index of a file whose gzip members are `memberSizes` bytes
// long, in order, member k holding the file's block k of `block` bytes:
// for each member, the offset in the file's text (Base64Lines of the
// members one after the other) of the first character of the base64
// quantum holding its first byte, how many bytes that quantum holds of the
// member before (the member's first byte's offset modulo 3), and the
// offset of its first byte in the file (k * block), and whether its block
// is all zero bytes (Member::Zeros): `zeros[k]` not 0 says block k is, and
// a block past the end of `zeros` is not. Empty for a file of one member,
// which needs no index.
std::vector<records::Member> MemberIndex(std::span<const std::size_t> memberSizes,
                                           std::size_t block, std::span<const char> zeros = {});

// Where the files' chunks go: the arrays of the main file and of the parts.
struct Layout {
  // The files, in record order.
  std::vector<Record*> files;
  // Bytes of every file's chunk literals, the chunks' number and the
  // member index's entries.
  std::size_t content = 0, chunkCount = 0, memberCount = 0;
  // The files' lengths, as they were read.
  std::uint64_t fileBytes = 0;
  int parts = 0;
  // The chunks in array p and the bytes of their literals (p from 0, the
  // main file's, to parts).
  std::vector<std::size_t> arraySize, partSize;

  // Whether the main file holds the chunks itself.
  bool ChunksInMain() const { return parts == 0 && chunkCount > 0; }
  std::size_t ArraySize(int p) const { return arraySize[static_cast<std::size_t>(p)]; }
};

// Every file's chunk literals of `recs` measured (Record::size, the
// ChunkSize of each of its Record::chunks) and counted, into a layout of no
// parts yet. The layout points into `recs`.
Layout MeasureFiles(std::vector<Record>& recs);

// Spreads the files of `l` over `parts` parts (none: all in the main file),
// in record order, each part about an equal share of what is left, so that
// a file's run of chunks lies in one array: a file is never split between
// parts. Each file's Record::part and Record::chunk (its first chunk's
// index within its array) are set, and the arrays' sizes counted.
void AssignParts(Layout& l, int parts);

}  // namespace embed
