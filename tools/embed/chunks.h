// A file's content chunks as entries of a generated chunk array: raw string
// literals of its text (Base64Lines of its gzip members), cut where
// ChunkLengths cut it.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "tools/embed/output.h"
#include "tools/embed/record.h"
#include "tools/embed/spill.h"

namespace embed {

// Writes the chunks of file `r` to `out`, each an entry
// "    R\"kb(TEXT)kb\"sv,\n" of a chunk array, cut at Record::chunks, its
// text made again from its members a piece at a time. Each member is taken
// up (read back from `spill` first when it was set aside) only when the
// text reaches it and let go as soon as its text is written: they are not
// read again, and `r` cannot be written twice. Fails with the first error
// of `out` or of reading a member back, the rest then unwritten.
base::Status WriteChunks(TextOut& out, Record& r, MemberSpill& spill);

// The bytes WriteChunks writes for a chunk of `len` bytes of text.
std::size_t ChunkSize(std::size_t len);

}  // namespace embed
