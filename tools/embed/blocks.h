// The block pool: every file of a tree compressed on several threads a
// block at a time, each block its own gzip member, with the digests of the
// files' contents fed their blocks in order.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "tools/embed/record.h"
#include "tools/embed/spill.h"

namespace embed {

// Compresses every file's content on `threads` threads (0: one per
// processor this process may use, sys::UsableProcessors; never more
// than the blocks the files' sizes foretell), a block of at most `maxBlock`
// bytes at a time, at compression `level`, and measures the chunks of its
// text (Record::chunks, cut at `maxLiteral`, see ChunkLengths) and its
// member index (Record::index, see MemberIndex). The blocks are taken up in
// order, the largest files' first (in record order among equals), so that
// one large file keeps every thread busy; a file is opened (BlockFile) when
// its first block is taken up and closed when its last is done. Each block
// is read into the thread's buffer, made into a gzip member at once and
// kept as member k of its record (Record::members, or Record::spilled for
// one set aside), so that no more than one block per thread is held
// unencoded; members past what `spill` holds in memory are set aside on
// disk, in whatever order they come. A file's Size becomes the length it
// was read with. Fails with the error of the first file in record order
// that could not be read or set aside, the first of its blocks' in order,
// as ReadBlocks gives it (whatever the threads' timing); that file's
// members are let go. With `digests`, each file's Record::digest becomes
// the SHA-256 of the bytes it was read with, its blocks fed to it in the
// file's order whichever thread read them.
base::Status EncodeAll(std::vector<Record>& recs, int level, unsigned threads,
                       std::size_t maxLiteral, std::size_t maxBlock,
                       MemberSpill& spill, bool digests);

}  // namespace embed
