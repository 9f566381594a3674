#include "tools/embed/generate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/escape.h"
#include "system/processors.h"
#include "system/threads.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/encode.h"
#include "tools/embed/spill.h"

namespace embed {

using base::CppLiteralBody;

namespace {

// Raw string delimiter of the content literals. Base64 text and newlines
// can never hold ")kb\"".
constexpr std::string_view kOpen = "R\"kb(";
constexpr std::string_view kClose = ")kb\"";

struct Record {
  Node* node = nullptr;
  std::string path{};      // store path
  std::size_t first = 0;   // directory: index of the first child
  // file: its gzip members, one per block, kept instead of its text (a
  // quarter smaller) until the text is written out, and made into the
  // text again then
  std::vector<std::string> members{};
  // where each member lies when it was set aside on disk (its entry in
  // members then empty), nullopt for one held in memory
  std::vector<std::optional<SpillLocation>> spilled{};
  std::vector<std::size_t> chunks{};  // file: the lengths of its chunks
  // file of several members: where each begins (MemberIndex)
  std::vector<filestore::Member> index{};
  int part = 0;            // file: the part holding them (0: the main file)
  std::size_t chunk = 0;   // file: index of the first in its array
  std::size_t size = 0;    // file: bytes of its chunk literals
  Digest digest{};         // file: its content's SHA-256, when wanted
};

// The records, breadth-first: each directory's children follow one
// another, and come after every record of the level above.
std::vector<Record> Collect(Node& root) {
  std::vector<Record> out;
  out.push_back(Record{.node = &root, .path = "/" + root.Name});
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].first = out.size();
    Node& n = *out[i].node;
    for (Node& c : n.Children) {
      out.push_back(Record{.node = &c, .path = out[i].path + "/" + c.Name});
    }
  }
  return out;
}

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
// noted, the block's error (reading it, setting it aside) kept; with
// `turns`, the block fed to the file's digest first. The thread that
// finishes the file's last block checks the file's end and closes it.
void EncodeBlock(FileWork& w, std::size_t k, std::vector<std::uint8_t>& buf, int level,
                 MemberSpill& spill, DigestTurns* turns) {
  Record& r = *w.rec;
  buf.resize(w.file->BlockLength(k));
  base::Status err = w.file->Read(k, buf);
  if (turns != nullptr) FeedDigest(w, k, buf, err, *turns);
  if (!err) {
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
    if (!r.node->IsDir && !r.node->IsLink()) files.push_back(&r);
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
  if (threads == 0) threads = kestrelbox::UsableProcessors();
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
    r.index = MemberIndex(f.memberSizes, maxBlock);
  }
  return err;
}

// Compresses every file's content on `threads` threads, a block of at most
// `maxBlock` bytes at a time, and measures the chunks of its text (cut at
// `maxLiteral`). The blocks are taken up in order, the largest files'
// first, so that one large file keeps every thread busy; a file is opened
// (BlockFile) when its first block is taken up and closed when its last is
// done. Each block is read into the thread's buffer, made into a gzip
// member at once and kept as member k of its record, so that no more than
// one block per thread is held unencoded; members past what `spill` holds
// in memory are set aside on disk, in whatever order they come. A file's
// Size becomes the length it was read with. Fails with the error of the
// first file in record order that could not be read or set aside, the
// first of its blocks' in order, as ReadBlocks gives it (whatever the
// threads' timing). With `digests`, each file's Record::digest becomes the
// SHA-256 of the bytes it was read with (FeedDigest).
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
  kestrelbox::RunOnThreads(threads, [&](std::size_t) { EncodeBlocks(queue, level, spill, turns); });
  return MeasureEncoded(work, maxLiteral, maxBlock, spill);
}

// The text handed to a TextOut at a time while chunks are written.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// Writes the chunks of file `r` to `out`, each an entry
// "    R\"kb(TEXT)kb\"sv,\n" of a chunk array, cut where it was measured, its
// text made again from its members a piece at a time. Each member is taken
// up (read back first when it was set aside) only when the text reaches it
// and let go as soon as its text is written: they are not read again.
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

// The name of part p's chunk array (p from 1).
std::string ArrayName(int p) { return "part" + std::to_string(p); }

constexpr std::string_view kNamespaceOpen =
    "namespace filestore::kestrelbox_payload {\n";
constexpr std::string_view kNamespaceClose =
    "}  // namespace filestore::kestrelbox_payload\n";

// The first line of every generated file, up to what it says of itself.
std::string GeneratedBy(const GenerateOptions& options) {
  return std::string("// Generated by ") + kGeneratorName + " from " +
         CppLiteralBody(options.SourceName);
}

// The main file's first line.
std::string Banner(const GenerateOptions& options) {
  return GeneratedBy(options) + ". Do not edit.\n";
}

std::string TooLarge(std::string_view what, std::size_t size,
                     const GenerateOptions& options, std::string_view advice) {
  return std::string(what) + " would take " + std::to_string(size) +
         " bytes, more than --max-unit " + std::to_string(options.MaxUnit) +
         std::string(advice);
}

}  // namespace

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

std::vector<filestore::Member> MemberIndex(std::span<const std::size_t> memberSizes,
                                           std::size_t block) {
  std::vector<filestore::Member> out;
  if (memberSizes.size() < 2) return out;
  out.reserve(memberSizes.size());
  std::uint64_t at = 0;  // the member's first byte in the members
  for (std::size_t k = 0; k < memberSizes.size(); ++k) {
    out.push_back({.TextAt = Base64LinesOffset(at),
                   .Drop = static_cast<std::uint32_t>(at % 3),
                   .FileAt = std::uint64_t{k} * block});
    at += memberSizes[k];
  }
  return out;
}

namespace {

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

// Every file's chunk literals measured (Record::size) and counted.
Layout MeasureFiles(std::vector<Record>& recs) {
  Layout l;
  for (Record& r : recs) {
    if (r.node->IsDir || r.node->IsLink()) continue;
    for (std::size_t len : r.chunks) r.size += ChunkSize(len);
    l.content += r.size;
    l.chunkCount += r.chunks.size();
    l.memberCount += r.index.size();
    l.fileBytes += static_cast<std::uint64_t>(r.node->Size);
    l.files.push_back(&r);
  }
  return l;
}

// Spreads the files over `parts` parts (none: all in the main file), in
// record order, each part about an equal share of what is left, so that a
// file's run of chunks lies in one array: a file is never split between
// parts. Each file's chunks are numbered within their array.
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

// The array holding part p's chunks (0: the main file's).
std::string ArrayOf(int p) { return p == 0 ? std::string("chunks") : ArrayName(p); }

// The main file up to its chunks: banner, counts, includes, helpers and
// either the opening of the chunk array, whose chunks follow, or the
// declarations of the parts' arrays. A tree whose files are all one member
// has no member index, and its helper is left out.
std::string MainHead(const Layout& l, std::size_t records, const GenerateOptions& options) {
  std::string out = Banner(options);
  out += "// " + std::to_string(records) + " records, " + std::to_string(l.chunkCount) +
         " content chunks, " + std::to_string(l.parts) + " parts.\n";
  out +=
      "#include \"records/records.h\"\n"
      "\n"
      "#include <cstddef>\n"
      "#include <span>\n"
      "#include <string_view>\n"
      "\n";
  out += kNamespaceOpen;
  out +=
      "using namespace std::string_view_literals;\n"
      "\n"
      "constexpr std::span<const std::string_view> Chunks(\n"
      "    const std::string_view* first, std::size_t count) {\n"
      "  return {first, count};\n"
      "}\n"
      "constexpr std::span<const DirFile> Children(const DirFile* first,\n"
      "                                            std::size_t count) {\n"
      "  return {first, count};\n"
      "}\n";
  if (l.memberCount > 0) {
    out +=
        "constexpr std::span<const Member> Members(const Member* first,\n"
        "                                          std::size_t count) {\n"
        "  return {first, count};\n"
        "}\n";
  }
  if (l.ChunksInMain()) {
    out += "\n// The content chunks, a literal each; a file's Compressed is a run of them.\n";
    out += "constexpr std::string_view chunks[" + std::to_string(l.chunkCount) + "] = {\n";
  } else if (l.chunkCount > 0) {
    out += "\n// The content chunks, a literal each, in the parts; a file's Compressed is a\n"
           "// run of one part's.\n";
    for (int p = 1; p <= l.parts; ++p) {
      if (l.ArraySize(p) == 0) continue;
      out += "extern const std::string_view " + ArrayName(p) + "[" +
             std::to_string(l.ArraySize(p)) + "];\n";
    }
  }
  return out;
}

// The member index array: every entry of every file of several members.
std::string MemberIndexText(const Layout& l) {
  std::string out =
      "\n// The member index of every file of more than one gzip member, in record\n"
      "// order: {TextAt, Drop, FileAt}; such a file's Members is a run of it.\n";
  out += "constexpr Member members[" + std::to_string(l.memberCount) + "] = {\n";
  for (const Record* f : l.files) {
    for (const filestore::Member& m : f->index) {
      out += "    {" + std::to_string(m.TextAt) + ", " + std::to_string(m.Drop) + ", " +
             std::to_string(m.FileAt) + "},\n";
    }
  }
  out += "};\n";
  return out;
}

// The entry of record `r` in the records array; `member` is the first
// entry of its run of the member index, moved past the run.
std::string RecordEntry(const Record& r, std::size_t& member) {
  const Node& nd = *r.node;
  char mode[16];  // "0x" + 8 hex digits + "u"
  std::snprintf(mode, sizeof mode, "0x%" PRIx32 "u", nd.Mode);
  std::string out = "    {\"" + CppLiteralBody(r.path) + "\"sv, \"" + CppLiteralBody(nd.Name) +
                    "\"sv, " + std::to_string(nd.Size) + ", " + mode + ", " +
                    std::to_string(nd.ModTime) + (nd.IsDir ? ", true, " : ", false, ");
  if (nd.IsDir || nd.IsLink()) {
    out += "{}, ";
  } else {
    out += "Chunks(" + ArrayOf(r.part) + " + " + std::to_string(r.chunk) + ", " +
           std::to_string(r.chunks.size()) + "), ";
  }
  if (nd.Children.empty()) {
    out += "{}";
  } else {
    out += "Children(records + " + std::to_string(r.first) + ", " +
           std::to_string(nd.Children.size()) + ")";
  }
  // Only a link names its target, and only a file of several members its
  // index (after an empty target): every other record leaves those fields
  // to their defaults, so a tree without links or such files reads as
  // before.
  if (nd.IsLink()) out += ", \"" + CppLiteralBody(nd.Target) + "\"sv";
  if (!r.index.empty()) {
    out += ", {}, Members(members + " + std::to_string(member) + ", " +
           std::to_string(r.index.size()) + ")";
    member += r.index.size();
  }
  out += "},\n";
  return out;
}

// The main source's definition of the payload's cache identity: the
// launcher's name and the key of the tree whose files' digests the records
// hold (see CacheKey).
base::Result<std::string> CacheDefinition(const std::vector<Record>& recs,
                                          const std::string& name) {
  std::unordered_map<const Node*, const Digest*> digests;
  for (const Record& r : recs) digests.emplace(r.node, &r.digest);
  base::Result<std::string> key =
      CacheKey(*recs[0].node, [&](const Node& file) { return *digests.at(&file); });
  if (!key.ok()) return key;
  return {"\n// Built with --cache: the launcher keeps its tree in its cache, in\n"
          "// kestrelbox/<name>/<key> below the cache base (see doc/cache.md).\n"
          "constexpr CacheIdentity cacheIdentity = {\"" +
              CppLiteralBody(name) + "\"sv, \"" + key.value +
              "\"sv};\n",
          std::nullopt};
}

// The main file after its chunks: the end of their array, the member
// index, the records, `cacheDefinition` (empty without --cache),
// PayloadRoot and PayloadCache (the identity there is, else null).
std::string MainTail(const Layout& l, const std::vector<Record>& recs,
                     const std::string& cacheDefinition) {
  std::string out;
  out.reserve(recs.size() * 160 + 4096);
  if (l.ChunksInMain()) out += "};\n";
  if (l.memberCount > 0) out += MemberIndexText(l);
  out +=
      "\n// The records, breadth-first, so that every directory's children are\n"
      "// contiguous: {Path, Name, Size, Mode, ModTime, IsDir, Compressed, "
      "Files}.\n";
  out += "constexpr DirFile records[" + std::to_string(recs.size()) + "] = {\n";
  std::size_t member = 0;  // the first entry of the next file's index run
  for (const Record& r : recs) out += RecordEntry(r, member);
  out += "};\n";
  out += cacheDefinition;
  out += "\n";
  out += kNamespaceClose;
  out +=
      "\n"
      "const filestore::DirFile& filestore::PayloadRoot() {\n"
      "  return kestrelbox_payload::records[0];\n"
      "}\n"
      "\n"
      "const filestore::CacheIdentity* filestore::PayloadCache() {\n";
  out += cacheDefinition.empty() ? "  return nullptr;\n"
                                 : "  return &kestrelbox_payload::cacheIdentity;\n";
  out += "}\n";
  return out;
}

// Part p up to its chunks: banner, include and the opening of its array
// (when it holds any chunks).
std::string PartHead(const Layout& l, int p, const GenerateOptions& options) {
  std::string part = GeneratedBy(options) + ", part " + std::to_string(p) + " of " +
                     std::to_string(l.parts) +
                     ". Do not edit.\n"
                     "#include <string_view>\n\n";
  part += kNamespaceOpen;
  if (const std::size_t n = l.ArraySize(p); n > 0) {
    const std::string name = ArrayName(p) + "[" + std::to_string(n) + "]";
    part += "using namespace std::string_view_literals;\n\n";
    part += "extern const std::string_view " + name + ";\n";
    part += "const std::string_view " + name + " = {\n";
  }
  return part;
}

// Part p after its chunks.
std::string PartTail(const Layout& l, int p) {
  return std::string(l.ArraySize(p) > 0 ? "};\n" : "") + "\n" + std::string(kNamespaceClose);
}

// Refuses a main file of `mainSize` bytes, or a part, that would pass
// options.MaxUnit: every file is measured before the first is made, so
// that a refusal hands out nothing.
base::Status CheckSizes(const Layout& l, std::size_t mainSize, const GenerateOptions& options) {
  if (mainSize > options.MaxUnit) {
    return base::Error(TooLarge("the main source", mainSize, options,
                                l.parts == 0 ? "; give --parts to put the content in parts"
                                             : "; the tree has too many entries"));
  }
  for (int p = 1; p <= l.parts; ++p) {
    const std::size_t size = PartHead(l, p, options).size() +
                             l.partSize[static_cast<std::size_t>(p)] + PartTail(l, p).size();
    if (size > options.MaxUnit) {
      return base::Error(TooLarge("part " + std::to_string(p), size, options,
                                  "; give more --parts or a larger --max-unit"));
    }
  }
  return std::nullopt;
}

// Opens file `k` through `sink`, writes what `write` writes to it and
// finishes it.
base::Status Emit(const OutputSink& sink, int k,
                  const std::function<base::Status(TextOut&)>& write) {
  base::Result<std::unique_ptr<TextOut>> opened = sink(k);
  if (!opened.ok()) return opened.err;
  if (base::Status err = write(*opened.value)) return err;
  return opened.value->Finish();
}

// Writes every part in order, each its files' chunks in its one array,
// then the main file: `head`, its chunks when it holds them, `tail`.
base::Status WriteFiles(const OutputSink& sink, const Layout& l, const std::string& head,
                        const std::string& tail, const GenerateOptions& options,
                        MemberSpill& spill) {
  std::size_t next = 0;  // first file not yet written
  for (int p = 1; p <= l.parts; ++p) {
    base::Status err = Emit(sink, p, [&](TextOut& part) -> base::Status {
      if (base::Status e = part.Write(PartHead(l, p, options))) return e;
      for (; next < l.files.size() && l.files[next]->part == p; ++next) {
        if (base::Status e = WriteChunks(part, *l.files[next], spill)) return e;
      }
      return part.Write(PartTail(l, p));
    });
    if (err) return err;
  }
  return Emit(sink, 0, [&](TextOut& main) -> base::Status {
    if (base::Status e = main.Write(head)) return e;
    if (l.ChunksInMain()) {
      for (Record* f : l.files) {
        if (base::Status e = WriteChunks(main, *f, spill)) return e;
      }
    }
    return main.Write(tail);
  });
}

}  // namespace

std::string StoreSource(const GenerateOptions& options) {
  return GeneratedBy(options) +
         ", the file store's entry point. Do not edit.\n"
         "#include \"filestore/static.h\"\n"
         "\n"
         "filestore::Result<filestore::Files> filestore::newStaticStatic(\n"
         "    filestore::Config& config) {\n"
         "  return New(config, PayloadRoot());\n"
         "}\n";
}

base::Result<Generated> Generate(const Node& root,
                                 const GenerateOptions& options) {
  Generated g;
  base::Status err = Generate(
      Node(root), options, [&](int k) -> base::Result<std::unique_ptr<TextOut>> {
        if (k == 0) return {std::make_unique<StringOut>(g.Main), std::nullopt};
        g.Parts.emplace_back();
        return {std::make_unique<StringOut>(g.Parts.back()), std::nullopt};
      });
  if (err) return {{}, std::move(err)};
  return {std::move(g), std::nullopt};
}

base::Status Generate(Node&& root, const GenerateOptions& options,
                      const OutputSink& sink) {
  const std::size_t maxLiteral = std::max<std::size_t>(options.MaxLiteral, 1);
  if (options.CacheName) {
    if (base::Status err = CheckCacheName(*options.CacheName)) return err;
  }
  std::vector<Record> recs = Collect(root);
  MemberSpill spill(options.SpillAbove);
  if (base::Status err = EncodeAll(recs, options.Level, options.Threads, maxLiteral,
                                   std::max<std::size_t>(options.MaxBlock, 1), spill,
                                   options.CacheName.has_value())) {
    return err;
  }
  std::string cacheDefinition;
  if (options.CacheName) {
    base::Result<std::string> def = CacheDefinition(recs, *options.CacheName);
    if (!def.ok()) return def.err;
    cacheDefinition = std::move(def.value);
  }
  Layout layout = MeasureFiles(recs);
  AssignParts(layout, options.Parts == kAutoParts ? AutoParts(layout.fileBytes) : options.Parts);
  // Everything of the main file but the chunks, which are written between
  // `head` and `tail`.
  const std::string head = MainHead(layout, recs.size(), options);
  const std::string tail = MainTail(layout, recs, cacheDefinition);
  const std::size_t mainSize =
      head.size() + (layout.ChunksInMain() ? layout.content : 0) + tail.size();
  if (base::Status err = CheckSizes(layout, mainSize, options)) return err;
  return WriteFiles(sink, layout, head, tail, options, spill);
}

}  // namespace embed
