#include "tools/embed/blocks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/zeros.h"
#include "system/processors.h"
#include "system/threads.h"
#include "tools/embed/encode.h"
#include "tools/embed/layout.h"
#include "tools/embed/sha256.h"

namespace embed {
namespace {

// One file while its blocks are encoded: the blocks are taken up one at a
// time by whichever thread is free, block k becoming member k of the
// record.
struct FileWork {
  Record* rec = nullptr;
  // Open until the last of its blocks is done.
  std::unique_ptr<BlockFile> file;
  // Its length when opened, and the number of its blocks.
  std::uint64_t size = 0;
  std::size_t blocks = 0;
  // Blocks not yet done; the thread that finishes the last one checks the
  // file's end and closes it.
  std::atomic<std::size_t> left{0};
  // BlockFile::Open's error, or nothing.
  base::Status openErr;
  // Block k's error (reading it or setting its member aside) at k, the end
  // check's after them; each written by one thread only.
  std::vector<base::Status> errs;
  std::vector<std::size_t> memberSizes;
  // Whether block k is all zero bytes (MemberIndex), at k; each written by
  // one thread only.
  std::vector<char> zeros;
  // With digests wanted: the content's, fed a block at a time in the
  // file's order, and the blocks fed so far (under DigestTurns::mu).
  std::optional<Sha256> sha;
  std::size_t hashed = 0;

  // The error ReadBlocks would give: the first in the file's order.
  const base::Status& Err() const {
    if (openErr) return openErr;
    for (const base::Status& e : errs) {
      if (e) return e;
    }
    return openErr;
  }
};

// The files' digests are fed their blocks in order: a thread holding block
// k waits here until blocks 0 to k-1 are in. (They were all handed out
// before k, and the thread holding the lowest one not in never waits.)
struct DigestTurns {
  std::mutex mu;
  std::condition_variable turn;
};

// Feeds block `k` of the file of `w`, read into `block` (or not read: `err`)
// to the file's digest, once the blocks before it are in.
void FeedDigest(FileWork& w, std::size_t k, std::span<const std::uint8_t> block,
                const base::Status& err, DigestTurns& turns) {
  std::unique_lock<std::mutex> lock(turns.mu);
  turns.turn.wait(lock, [&w, k] { return w.hashed == k; });
  if (!err) w.sha->Update(block);
  ++w.hashed;
  turns.turn.notify_all();
}

// Hands out the files' blocks, one at a time, to whichever thread asks:
// every block of a file in order, then the next file's, the files in the
// order of `work`. A file is opened (BlockFile) when its first block is
// handed out, with a digest of its own when `digests`; one that cannot be
// opened keeps the error and hands out none.
class BlockQueue {
 public:
  BlockQueue(std::vector<FileWork>& work, std::size_t maxBlock, bool digests)
      : work_(work), maxBlock_(maxBlock), digests_(digests) {}

  // The next block: its file and its index; nullopt when none is left.
  std::optional<std::pair<FileWork*, std::size_t>> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    for (; nextFile_ < work_.size(); ++nextFile_, nextBlock_ = 0) {
      FileWork& f = work_[nextFile_];
      if (nextBlock_ == 0 && !Open(f)) continue;
      if (nextBlock_ < f.blocks) return std::pair{&f, nextBlock_++};
    }
    return std::nullopt;
  }

 private:
  // Opens the file of `f` and makes room for what its blocks give; false,
  // the error kept in f.openErr, when it cannot be opened.
  bool Open(FileWork& f) {
    base::Result<std::unique_ptr<BlockFile>> opened = BlockFile::Open(*f.rec->node, maxBlock_);
    if (opened.err) {
      f.openErr = std::move(opened.err);
      return false;
    }
    f.file = std::move(opened.value);
    f.size = f.file->Size();
    f.blocks = f.file->Blocks();
    f.left = f.blocks;
    f.errs.resize(f.blocks + 1);
    f.memberSizes.resize(f.blocks);
    f.zeros.resize(f.blocks);
    f.rec->members.resize(f.blocks);
    f.rec->spilled.resize(f.blocks);
    if (digests_) f.sha.emplace();
    return true;
  }

  std::vector<FileWork>& work_;
  const std::size_t maxBlock_;
  const bool digests_;
  std::mutex mu_;
  // The next block to hand out: block nextBlock_ of work_[nextFile_].
  std::size_t nextFile_ = 0, nextBlock_ = 0;
};

// Makes block `k` of the file of `w` into member k of its record, read
// into `buf`: the member kept in memory or set aside by `spill`, its size
// noted and whether the block is all zeros, the block's error (reading it, setting it aside) kept; with
// `turns`, the block fed to the file's digest first. The thread that
// finishes the file's last block checks the file's end and closes it.
void EncodeBlock(FileWork& w, std::size_t k, std::vector<std::uint8_t>& buf, int level,
                 MemberSpill& spill, DigestTurns* turns) {
  Record& r = *w.rec;
  buf.resize(w.file->BlockLength(k));
  base::Status err = w.file->Read(k, buf);
  if (turns != nullptr) FeedDigest(w, k, buf, err, *turns);
  if (!err) {
    w.zeros[k] = !buf.empty() && base::AllZeros(buf);
    std::string member = GzipMember(buf, level);
    w.memberSizes[k] = member.size();
    base::Result<std::optional<SpillLocation>> kept = spill.Keep(member);
    if (kept.ok()) {
      r.spilled[k] = kept.value;
      if (!kept.value) r.members[k] = std::move(member);
    } else {
      err = std::move(kept.err);
    }
  }
  w.errs[k] = std::move(err);
  if (w.left.fetch_sub(1) == 1) {
    // Nothing may follow what was there when the file was opened.
    w.errs[w.blocks] = w.file->CheckEnd();
    w.file.reset();
    std::string().swap(r.node->Content);
  }
}

// One thread's share: blocks from `queue`, each read into the thread's one
// buffer and encoded, until none is left.
void EncodeBlocks(BlockQueue& queue, int level, MemberSpill& spill, DigestTurns* turns) {
  std::vector<std::uint8_t> buf;
  while (std::optional<std::pair<FileWork*, std::size_t>> next = queue.Take()) {
    EncodeBlock(*next->first, next->second, buf, level, spill, turns);
  }
}

// The files of `recs` in the order their blocks are taken up: the largest
// first (in record order among equals), so that one large file keeps every
// thread busy.
std::vector<FileWork> LargestFirst(std::vector<Record>& recs) {
  std::vector<Record*> files;
  for (Record& r : recs) {
    if (r.node->HasContent()) files.push_back(&r);
  }
  std::stable_sort(files.begin(), files.end(), [](Record* a, Record* b) {
    return a->node->Size > b->node->Size;
  });
  std::vector<FileWork> work(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) work[i].rec = files[i];
  return work;
}

// The threads to encode `work` on: `threads` (0: one per processor this
// process may use), but no more than the blocks of `maxBlock` bytes that
// Walk's sizes foretell.
unsigned ThreadCount(unsigned threads, const std::vector<FileWork>& work, std::size_t maxBlock) {
  std::size_t expected = 0;
  for (const FileWork& w : work) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(w.rec->node->Size, 0));
    expected += size == 0 ? 1 : static_cast<std::size_t>((size - 1) / maxBlock + 1);
  }
  if (threads == 0) threads = sys::UsableProcessors();
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, expected)));
}

// Once every block is done: each file's Size becomes the length it was read
// with, its digest (when one was taken) is finished into Record::digest,
// and its chunks (cut at `maxLiteral`) and member index are worked out.
// Returns the error of the first file in record order that failed (the
// first of its errors in the file's order), whose members are let go.
base::Status MeasureEncoded(std::vector<FileWork>& work, std::size_t maxLiteral,
                            std::size_t maxBlock, MemberSpill& spill) {
  const Record* first = nullptr;
  base::Status err;
  for (FileWork& f : work) {
    Record& r = *f.rec;
    if (const base::Status& e = f.Err()) {
      if (first == nullptr || &r < first) {
        first = &r;
        err = e;
      }
      for (const std::string& m : r.members) spill.Release(m.size());
      std::vector<std::string>().swap(r.members);
      continue;
    }
    std::size_t memberSize = 0;
    for (std::size_t n : f.memberSizes) memberSize += n;
    r.node->Size = static_cast<std::int64_t>(f.size);
    if (f.sha) {
      base::Result<Digest> d = f.sha->Finish();
      if (!d.ok() && (first == nullptr || &r < first)) {
        first = &r;
        err = d.err;
      }
      r.digest = d.value;
    }
    r.chunks = ChunkLengths(memberSize, maxLiteral);
    r.index = MemberIndex(f.memberSizes, maxBlock, f.zeros);
  }
  return err;
}

}  // namespace

base::Status EncodeAll(std::vector<Record>& recs, int level, unsigned threads,
                       std::size_t maxLiteral, std::size_t maxBlock,
                       MemberSpill& spill, bool digests) {
  std::vector<FileWork> work = LargestFirst(recs);
  threads = ThreadCount(threads, work, maxBlock);
  BlockQueue queue(work, maxBlock, digests);
  DigestTurns turnsHeld;
  DigestTurns* turns = digests ? &turnsHeld : nullptr;
  // The blocks are shared out from the queue: the threads that start do
  // them all.
  sys::RunOnThreads(threads, [&](std::size_t) { EncodeBlocks(queue, level, spill, turns); });
  return MeasureEncoded(work, maxLiteral, maxBlock, spill);
}

}  // namespace embed
