#include "tools/embed/chunks.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "tools/embed/encode.h"

namespace embed {
namespace {

// Raw string delimiter of the content literals. Base64 text and newlines
// can never hold ")kb\"".
constexpr std::string_view kOpen = "R\"kb(";
constexpr std::string_view kClose = ")kb\"";

// The text handed to a TextOut at a time while chunks are written.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

}  // namespace

base::Status WriteChunks(TextOut& out, Record& r, MemberSpill& spill) {
  Base64LinesWriter text(r.members.size(),
                         [&](std::size_t i) -> base::Result<std::string> {
                           if (r.spilled[i]) return spill.Load(*r.spilled[i]);
                           spill.Release(r.members[i].size());
                           return {std::move(r.members[i]), std::nullopt};
                         });
  std::string buf;
  for (std::size_t len : r.chunks) {
    buf += "    ";
    buf += kOpen;
    for (std::size_t left = len; left > 0;) {
      const std::size_t step = std::min(left, kWritePiece);
      if (base::Status err = text.Append(buf, step)) return err;
      left -= step;
      if (buf.size() >= kWritePiece) {
        if (base::Status err = out.Write(buf)) return err;
        buf.clear();
      }
    }
    buf += kClose;
    buf += "sv,\n";
  }
  return out.Write(buf);
}

// The bytes WriteChunks writes for a chunk of `len` bytes of text.
std::size_t ChunkSize(std::size_t len) {
  return 4 + kOpen.size() + len + kClose.size() + 4;
}

}  // namespace embed
