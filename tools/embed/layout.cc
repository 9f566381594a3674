#include "tools/embed/layout.h"

#include <algorithm>

#include "tools/embed/chunks.h"
#include "tools/embed/encode.h"

namespace embed {

std::vector<std::size_t> ChunkLengths(std::size_t memberSize, std::size_t max) {
  // The text: "\n", then lines of kLineLength characters (the last 1 to
  // kLineLength), each followed by "\n". Its line breaks stand at 0, at
  // every multiple of kLineLength + 1 before the last line, and at the end.
  const std::size_t chars = (memberSize + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  const std::size_t size = 1 + chars + lines;
  const std::size_t stride = kLineLength + 1;
  // The last line break at or before `x` (x < size).
  auto breakAtOrBefore = [&](std::size_t x) {
    return x + 1 >= size ? size - 1 : x / stride * stride;
  };
  max = std::max<std::size_t>(max, 1);
  std::vector<std::size_t> out;
  for (std::size_t pos = 0; pos < size;) {
    std::size_t len = std::min(max, size - pos);
    if (pos + len < size) {
      std::size_t nl = breakAtOrBefore(pos + len - 1);
      if (nl >= pos) len = nl + 1 - pos;
    }
    out.push_back(len);
    pos += len;
  }
  return out;
}

std::vector<records::Member> MemberIndex(std::span<const std::size_t> memberSizes,
                                           std::size_t block, std::span<const char> zeros) {
  std::vector<records::Member> out;
  if (memberSizes.size() < 2) return out;
  out.reserve(memberSizes.size());
  std::uint64_t at = 0;  // the member's first byte in the members
  for (std::size_t k = 0; k < memberSizes.size(); ++k) {
    out.push_back({.TextAt = Base64LinesOffset(at),
                   .Drop = static_cast<std::uint32_t>(at % 3),
                   .FileAt = std::uint64_t{k} * block,
                   .Zeros = k < zeros.size() && zeros[k] != 0});
    at += memberSizes[k];
  }
  return out;
}

Layout MeasureFiles(std::vector<Record>& recs) {
  Layout l;
  for (Record& r : recs) {
    if (!r.node->HasContent()) continue;
    for (std::size_t len : r.chunks) r.size += ChunkSize(len);
    l.content += r.size;
    l.chunkCount += r.chunks.size();
    l.memberCount += r.index.size();
    l.fileBytes += static_cast<std::uint64_t>(r.node->Size);
    l.files.push_back(&r);
  }
  return l;
}

void AssignParts(Layout& l, int parts) {
  l.parts = parts;
  l.arraySize.assign(static_cast<std::size_t>(parts) + 1, 0);
  l.partSize.assign(static_cast<std::size_t>(parts) + 1, 0);
  std::size_t done = 0, here = 0;
  int p = parts == 0 ? 0 : 1;
  for (Record* f : l.files) {
    if (p > 0 && p < parts && here > 0 &&
        here + f->size / 2 > (l.content - done) / static_cast<std::size_t>(parts - p + 1)) {
      done += here;
      here = 0;
      ++p;
    }
    const auto at = static_cast<std::size_t>(p);
    f->part = p;
    f->chunk = l.arraySize[at];
    l.arraySize[at] += f->chunks.size();
    l.partSize[at] += f->size;
    here += f->size;
  }
}

}  // namespace embed
