#include "filestore/static.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <utility>

#include "filestore/content.h"
#include "filestore/exe_text.h"
#include "base/log.h"
#include "filestore/memory.h"
#include "filestore/misc.h"
#include "base/path.h"

namespace filestore {

using base::Clean;
using base::LogLine;

namespace {

constexpr const char kRelativePkgPath[] =
    "AbsPkgPath is required when not using static files otherwise the static "
    "package has no idea where to grab local files from when your package is "
    "used from within another package.";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Replaces every $NAME and ${NAME} in `s` by the variable's value (an unset
// variable by nothing). A "$" that starts neither form is kept as it is.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string name;
    std::size_t next = i + 1;
    if (s[next] == '{') {
      std::size_t close = s.find('}', next + 1);
      if (close != std::string_view::npos && close > next + 1) {
        name = std::string(s.substr(next + 1, close - next - 1));
        next = close + 1;
      }
    } else {
      while (next < s.size() && IsNameChar(s[next])) ++next;
      name = std::string(s.substr(i + 1, next - i - 1));
    }
    if (name.empty()) {
      out.push_back(s[i++]);
      continue;
    }
    if (const char* value = std::getenv(name.c_str())) out.append(value);
    i = next;
  }
  return out;
}

// The number of records in the tree rooted at `rec`.
std::size_t CountRecords(const DirFile& rec) {
  std::size_t n = 1;
  for (const DirFile& child : rec.Files) n += CountRecords(child);
  return n;
}

// Memory this thread reuses to decode one file of a store that holds no
// content: at least `size` bytes, whose content is unspecified.
std::span<std::uint8_t> ThreadRoom(std::size_t size) {
  thread_local std::unique_ptr<std::uint8_t[]> room;
  thread_local std::size_t capacity = 0;
  if (capacity < size) {
    room.reset();
    room.reset(new std::uint8_t[size]);
    capacity = size;
  }
  return {room.get(), size};
}

// Decodes `rec`'s text only to check it, holding at most about
// limits.piece bytes of it (see HoldLimits); the decoder's error or none.
Status CheckText(const DirFile& rec, const HoldLimits& limits,
                 ChunkSource* source) {
  const std::size_t room = RoomFor(rec.Compressed, rec.Size);
  if (room <= limits.piece) {
    return DecodeContentInto(rec.Compressed, rec.Size, ThreadRoom(room), source)
        .err;
  }
  return DecodeContentPieces(rec.Compressed, limits.piece, source,
                             [](std::span<const std::uint8_t>) -> Status {
                               return std::nullopt;
                             });
}

// One file's decoding, done by whichever thread takes it from the queue.
struct Job {
  const DirFile* rec = nullptr;
  std::size_t cost = 0;            // characters of its text
  std::span<std::uint8_t> room;    // its slot in the arena
  Result<PlacedContent> decoded;
};

// The files of the tree rooted at `rec`, depth-first in record order.
void CollectFiles(const DirFile& rec, std::vector<Job>& jobs) {
  if ((rec.Mode & ModeSymlink) != 0) return;  // nothing to decode
  if (!rec.IsDir) {
    Job& job = jobs.emplace_back();
    job.rec = &rec;
    for (std::string_view chunk : rec.Compressed) job.cost += chunk.size();
    return;
  }
  for (const DirFile& child : rec.Files) CollectFiles(child, jobs);
}

// Decodes the queue's files, costliest first, on `threads` threads (this
// one among them, which first runs `meanwhile`); returns once every file
// is decoded or has failed.
class Decoders {
 public:
  // `check`: only check each text (a store that holds no content), with
  // these limits; else decode each into its room.
  Decoders(std::vector<Job>& jobs, const HoldLimits* check)
      : jobs_(jobs), check_(check) {
    order_.resize(jobs.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) {
                       return jobs[a].cost > jobs[b].cost;
                     });
  }

  template <typename Meanwhile>
  void Run(std::size_t threads, Meanwhile meanwhile) {
    std::vector<std::thread> others;
    others.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) {
      others.emplace_back([this] { Work(); });
    }
    meanwhile();
    Work();
    for (std::thread& t : others) t.join();
  }

 private:
  void Work() {
    // Each thread reads the text through the executable's file into a
    // window of its own; where it cannot, through the mapping, whose pages
    // are dropped once read.
    const bool fromFile = ExeTextReader::Available();
    ExeTextReader reader;
    for (;;) {
      const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
      if (k >= order_.size()) return;
      Job& job = jobs_[order_[k]];
      ChunkSource* source = fromFile ? &reader : nullptr;
      if (check_ != nullptr) {
        job.decoded.err = CheckText(*job.rec, *check_, source);
      } else {
        job.decoded = DecodeContentInto(job.rec->Compressed, job.rec->Size,
                                        job.room, source);
      }
      if (!fromFile) {
        for (std::string_view chunk : job.rec->Compressed) ReleaseText(chunk);
      }
    }
  }

  std::vector<Job>& jobs_;
  const HoldLimits* check_;
  std::vector<std::size_t> order_;
  std::atomic<std::size_t> next_{0};
};

// The number of decoding threads: one per processor, at most one per file.
std::size_t DecoderThreads(std::size_t files) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min(cores, files));
}

// Makes the node for `rec` and, for a directory, for everything below it,
// depth-first in record order. Every node goes into d.nodes and into the
// path map under its Path, a later one replacing an earlier one; every
// file's node also into `files`, in that order. Content is left for
// later.
file* processFiles(dir& d, const DirFile& rec, std::vector<file*>& files) {
  file* node = d.nodes.emplace_back(std::make_unique<file>()).get();
  node->path = std::string(rec.Path);
  node->name = std::string(rec.Name);
  node->size = rec.Size;
  node->mode = rec.Mode;
  node->modTime = rec.ModTime;
  node->isDir = rec.IsDir;
  d.files.insert_or_assign(node->path, node);

  if ((rec.Mode & ModeSymlink) != 0) {
    // A link has no content to decode; the store resolves it by its target.
    node->target = std::string(rec.Target);
    d.hasLinks = true;
  } else if (rec.IsDir) {
    node->files.reserve(rec.Files.size());
    for (const DirFile& child : rec.Files) {
      node->files.push_back(processFiles(d, child, files));
    }
  } else {
    files.push_back(node);
  }
  return node;
}

// Builds the embedded store of the tree rooted at `root` into `d`: every
// file decoded before any is looked at, the first failure in record order
// fatal; the content held, or, above limits.holdAtMost, only checked.
void BuildEmbedded(dir& d, const DirFile& root, const HoldLimits& limits) {
  std::vector<Job> jobs;
  CollectFiles(root, jobs);
  // The records' sizes added up, stopping short of overflow.
  constexpr std::uint64_t kMost = std::uint64_t{1} << 62;
  std::uint64_t total = 0;
  for (const Job& job : jobs) {
    if (job.rec->Size > 0) {
      total = std::min(kMost, total + std::min(kMost, static_cast<std::uint64_t>(
                                                          job.rec->Size)));
    }
  }
  const bool hold = total <= limits.holdAtMost;
  if (hold) {
    std::vector<std::size_t> rooms(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      rooms[i] = RoomFor(jobs[i].rec->Compressed, jobs[i].rec->Size);
    }
    const std::vector<std::size_t> at = SlotOffsets(rooms);
    d.arena = Arena::Map(at.back());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      jobs[i].room = d.arena.span().subspan(at[i], rooms[i]);
    }
  }

  // The nodes are made while the other threads start decoding.
  const std::size_t count = CountRecords(root);
  std::vector<file*> files;
  files.reserve(jobs.size());
  Decoders decoders(jobs, hold ? nullptr : &limits);
  decoders.Run(DecoderThreads(jobs.size()), [&] {
    // Sized once from the count: no rehashing or regrowing per record.
    d.nodes.reserve(count);
    d.files.reserve(count);
    processFiles(d, root, files);
  });

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Result<PlacedContent>& decoded = jobs[i].decoded;
    if (!decoded.ok()) {
      LogLine(decoded.err->Text());
      std::exit(1);
    }
    if (!hold) {
      files[i]->record = jobs[i].rec;
    } else if (decoded.value.inRoom) {
      files[i]->shared = jobs[i].room.first(decoded.value.size);
    } else {
      files[i]->data = std::move(decoded.value.own);
    }
  }
  d.holdsContent = hold;
  d.piece = limits.piece;
}

}  // namespace

Result<Files> New(Config& config, const DirFile& root) {
  return New(config, root, HoldLimits{});
}

Result<Files> New(Config& config, const DirFile& root,
                  const HoldLimits& limits) {
  auto d = std::make_unique<dir>();
  if (config.UseStaticFiles) {
    BuildEmbedded(*d, root, limits);
  } else {
    if (config.AbsPkgPath.find('$') != std::string::npos) {
      config.AbsPkgPath = ExpandEnv(config.AbsPkgPath);
    }
    if (config.AbsPkgPath.empty() || config.AbsPkgPath[0] != '/') {
      return {Files(), Error(kRelativePkgPath)};
    }
  }
  d->useStaticFiles = config.UseStaticFiles;
  d->fallbackToDisk = config.FallbackToDisk;
  d->absPkgPath = Clean(config.AbsPkgPath);
  return {Files(std::move(d)), std::nullopt};
}

namespace {

std::unique_ptr<dir> EmptyStore() {
  auto d = std::make_unique<dir>();
  d->useStaticFiles = true;
  return d;
}

}  // namespace

Files::Files() : dir_(EmptyStore()) {}

Files::Files(std::unique_ptr<dir> d)
    : dir_(d != nullptr ? std::move(d) : EmptyStore()) {}

Files::Files(Files&& other) : dir_(std::exchange(other.dir_, EmptyStore())) {}

Files& Files::operator=(Files&& other) {
  if (this != &other) dir_ = std::exchange(other.dir_, EmptyStore());
  return *this;
}

std::string Files::determinePath(std::string_view path) const {
  if (dir_->useStaticFiles) return std::string(path);
  std::string out = dir_->absPkgPath;
  out.append(path);
  return out;
}

Result<std::vector<std::uint8_t>> Files::ReadFile(std::string_view path) {
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  Handle& f = *opened.value;

  // An embedded handle already holds the bytes: copy the unread rest once,
  // into an array of exactly that size.
  if (auto* h = dynamic_cast<httpFile*>(&f)) {
    std::span<const std::uint8_t> rest = h->Reader().WriteTo();
    std::vector<std::uint8_t> out;
    out.reserve(rest.size());
    AdviseFill({out.data(), rest.size()});
    out.assign(rest.begin(), rest.end());
    return {std::move(out), std::nullopt};
  }

  // Any other handle is read to its end; the size it reports is a hint.
  std::vector<std::uint8_t> out;
  if (Result<std::unique_ptr<EntryInfo>> st = f.Stat();
      st.ok() && st.value->Size() > 0 && !st.value->IsDir()) {
    out.reserve(static_cast<std::size_t>(st.value->Size()));
  }
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    Result<std::size_t> n = f.Read(chunk);
    if (!n.ok()) {
      if (n.err->IsEOF()) break;
      return {std::move(out), std::move(n.err)};
    }
    out.insert(out.end(), chunk, chunk + n.value);
  }
  return {std::move(out), std::nullopt};
}

Result<std::string> Files::Readlink(std::string_view path) {
  return dir_->Readlink(determinePath(path));
}

Result<FileBytes> Files::ReadFileBytes(std::string_view path) {
  if (dir_->useStaticFiles) {
    // The file itself, or the one a symbolic link on the way leads to.
    const file* node = nullptr;
    if (auto it = dir_->files.find(std::string(path));
        it != dir_->files.end() && (it->second->mode & ModeSymlink) == 0) {
      node = it->second;
    } else if (dir_->hasLinks) {
      Result<dir::Found> found = dir_->Resolve(path, true);
      if (found.ok()) node = found.value.node;
    }
    if (node != nullptr && node->record != nullptr) {
      const DirFile& rec = *node->record;
      return {FileBytes(rec.Compressed, rec.Size, dir_->piece), std::nullopt};
    }
  }
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  if (auto* h = dynamic_cast<httpFile*>(opened.value.get())) {
    return {FileBytes(h->Reader().WriteTo()), std::nullopt};
  }
  Result<std::vector<std::uint8_t>> read = ReadFile(path);
  return {FileBytes(std::move(read.value)), std::move(read.err)};
}

Result<EntryList> Files::ReadDir(std::string_view path) {
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  Result<EntryList> entries = opened.value->Readdir(-1);
  if (!entries.ok()) return entries;
  byName(entries.value);
  return entries;
}

Status FileBytes::Pieces(const ContentSink& sink) const {
  if (!isText_) {
    const std::span<const std::uint8_t> all = bytes();
    return all.empty() ? std::nullopt : sink(all);
  }
  ExeTextReader reader;
  ChunkSource* source = ExeTextReader::Available() ? &reader : nullptr;
  const std::size_t size = RoomFor(text_, size_);
  if (size > piece_) return DecodeContentPieces(text_, piece_, source, sink);
  const std::span<std::uint8_t> room = ThreadRoom(size);
  Result<PlacedContent> got = DecodeContentInto(text_, size_, room, source);
  if (!got.ok()) return got.err;
  const std::span<const std::uint8_t> all =
      got.value.inRoom ? std::span<const std::uint8_t>(room.first(got.value.size))
                       : got.value.own.span();
  return all.empty() ? std::nullopt : sink(all);
}

}  // namespace filestore
