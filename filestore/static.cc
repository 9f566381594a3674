#include "filestore/static.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "codecs/content.h"
#include "filestore/misc.h"
#include "system/exe_text.h"
#include "system/memory.h"
#include "system/processors.h"
#include "system/threads.h"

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

// One file's decoding, done by whichever thread takes it from the queue.
struct Job {
  const DirFile* rec = nullptr;
  std::size_t cost = 0;            // characters of its text
  std::span<std::uint8_t> room;    // its slot in the arena
  Result<codecs::PlacedContent> decoded;
};

// The files of the tree rooted at `rec`, depth-first in record order.
void CollectFiles(const DirFile& rec, std::vector<Job>& jobs) {
  // Nothing to decode: a link, or a later name of a file.
  if ((rec.Mode & ModeSymlink) != 0 || (!rec.IsDir && !rec.HardLink.empty())) return;
  if (!rec.IsDir) {
    Job& job = jobs.emplace_back();
    job.rec = &rec;
    for (std::string_view chunk : rec.Compressed) job.cost += chunk.size();
    return;
  }
  for (const DirFile& child : rec.Files) CollectFiles(child, jobs);
}

static_internal::DecoderHooks& Hooks() {
  static static_internal::DecoderHooks hooks;
  return hooks;
}

// Makes `text` the job's error; "out of memory" when even that cannot be
// made (a text that short is held without allocating).
void Fail(Job& job, const char* text) noexcept {
  try {
    job.decoded = {{}, Error(text)};
  } catch (...) {
    job.decoded = {{}, Error("out of memory")};
  }
}

// Decodes `job` into its room; whatever goes wrong, memory running out
// included, comes back in job.decoded, so that nothing is thrown out of
// the thread that decodes it.
void Decode(Job& job, sys::ChunkSource* source, codecs::ContentScratch& scratch) noexcept {
  try {
    if (Hooks().decode) Hooks().decode(job.rec->Path);
    job.decoded = codecs::DecodeContentInto(job.rec->Compressed, job.room, source, scratch);
    if (!job.decoded.ok() && source != nullptr) {
      // Read through the executable's file, the text may not be the
      // running image's: damage only if the mapped text fails too.
      job.decoded = DecodeContentInto(job.rec->Compressed, job.room, nullptr, scratch);
    }
  } catch (const std::bad_alloc&) {
    Fail(job, "out of memory");
  } catch (const std::exception& e) {
    Fail(job, e.what());
  } catch (...) {
    Fail(job, "decoding failed");
  }
}

// Decodes the queue's files, costliest first, on up to `threads` threads
// (this one among them, which first runs `meanwhile`); returns once every
// file is decoded or has failed. A thread that cannot be started leaves
// its share to the others: with none started this one decodes every file.
class Decoders {
 public:
  explicit Decoders(std::vector<Job>& jobs) : jobs_(jobs) {
    order_.resize(jobs.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) {
                       return jobs[a].cost > jobs[b].cost;
                     });
  }

  // What `meanwhile` throws is thrown here, on this thread, once every
  // thread started is joined.
  template <typename Meanwhile>
  void Run(std::size_t threads, Meanwhile meanwhile) {
    // Each thread reads the text through the executable's file into a
    // window of its own; where it cannot, through the mapping, whose pages
    // are dropped once read.
    fromFile_ = sys::ExeTextReader::Available();
    // A thread that cannot be started (or whose state cannot be
    // allocated) leaves those started and this one to share the files.
    std::exception_ptr failed;
    sys::RunOnThreads(
        threads,
        [&](std::size_t i) noexcept {
          if (i == 0) {
            try {
              meanwhile();
            } catch (...) {
              failed = std::current_exception();
            }
          }
          Work();
        },
        0, [](std::size_t i) { return !Hooks().start || Hooks().start(i); });
    if (failed) std::rethrow_exception(failed);
  }

 private:
  void Work() noexcept {
    sys::ExeTextReader reader;  // allocates its window when first used
    codecs::ContentScratch scratch;  // and this its parts
    for (;;) {
      const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
      if (k >= order_.size()) return;
      Job& job = jobs_[order_[k]];
      Decode(job, fromFile_ ? &reader : nullptr, scratch);
      if (!fromFile_) {
        for (std::string_view chunk : job.rec->Compressed) sys::ReleaseText(chunk);
      }
    }
  }

  std::vector<Job>& jobs_;
  std::vector<std::size_t> order_;
  bool fromFile_ = false;
  std::atomic<std::size_t> next_{0};
};

// The number of decoding threads: one per processor this process may use,
// at most one per file.
std::size_t DecoderThreads(std::size_t files) {
  const std::size_t cores =
      Hooks().threads != 0 ? Hooks().threads : sys::UsableProcessors();
  return std::max<std::size_t>(1, std::min(cores, files));
}

// The nodes of the later names of files (DirFile::HardLink), with the path
// of each one's first name.
using LaterNames = std::vector<std::pair<file*, std::string_view>>;

// Makes the node for `rec` and, for a directory, for everything below it,
// depth-first in record order. Every node goes into d.nodes and into the
// path map under its Path, a later one replacing an earlier one; every
// file's node also into `files`, in that order, but a later name's, which
// goes into `later`. Content is left for later.
file* processFiles(dir& d, const DirFile& rec, std::vector<file*>& files, LaterNames& later) {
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
      node->files.push_back(processFiles(d, child, files, later));
    }
  } else if (!rec.HardLink.empty()) {
    node->hardLink = true;
    later.emplace_back(node, rec.HardLink);
  } else {
    files.push_back(node);
  }
  return node;
}

// Logs `text` and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& text) {
  LogLine(text);
  std::exit(1);
}

// Gives every later name of a file the content of its first name, which
// must be a file of the tree that carries content: otherwise its content
// is missing, which is as fatal as content that does not decode
// ("hard link <path>: <first> is not a file of the tree").
void ShareContent(dir& d, const LaterNames& later) {
  for (const auto& [node, first] : later) {
    auto it = d.files.find(std::string(first));
    const file* f = it == d.files.end() ? nullptr : it->second;
    const bool carries = f != nullptr && !f->isDir && (f->mode & ModeSymlink) == 0 && !f->hardLink;
    if (!carries) {
      Fatal("hard link " + node->path + ": " + std::string(first) + " is not a file of the tree");
    }
    node->shared = f->Content();
  }
}

// Builds the embedded store of the tree rooted at `root` into `d`: every
// file decoded into its slot of one arena before any is looked at, the
// first failure in record order fatal.
void BuildEmbedded(dir& d, const DirFile& root) {
  std::vector<Job> jobs;
  CollectFiles(root, jobs);
  std::vector<std::size_t> rooms(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    rooms[i] = codecs::RoomFor(jobs[i].rec->Compressed, jobs[i].rec->Size);
  }
  const std::vector<std::size_t> at = sys::SlotOffsets(rooms);
  d.arena = sys::Arena::Map(at.back());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].room = d.arena.span().subspan(at[i], rooms[i]);
  }

  // The nodes are made while the other threads start decoding.
  const std::size_t count = CountRecords(root);
  std::vector<file*> files;
  files.reserve(jobs.size());
  LaterNames later;
  Decoders decoders(jobs);
  decoders.Run(DecoderThreads(jobs.size()), [&] {
    // Sized once from the count: no rehashing or regrowing per record.
    d.nodes.reserve(count);
    d.files.reserve(count);
    processFiles(d, root, files, later);
  });

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Result<codecs::PlacedContent>& decoded = jobs[i].decoded;
    if (!decoded.ok()) Fatal(decoded.err->Text());
    if (decoded.value.inRoom) {
      files[i]->shared = jobs[i].room.first(decoded.value.size);
    } else {
      files[i]->data = std::move(decoded.value.own);
    }
  }
  ShareContent(d, later);
}

}  // namespace

void static_internal::SetDecoderHooks(DecoderHooks hooks) {
  Hooks() = std::move(hooks);
}

Result<Files> New(Config& config, const DirFile& root) {
  auto d = std::make_unique<dir>();
  if (config.UseStaticFiles) {
    // Memory running out on this thread is as fatal as on a decoder's.
    try {
      BuildEmbedded(*d, root);
    } catch (const std::bad_alloc&) {
      Fatal("out of memory");
    }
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
    sys::AdviseFill({out.data(), rest.size()});
    out.assign(rest.begin(), rest.end());
    return {std::move(out), std::nullopt};
  }

  // Any other handle is read to its end; the size it reports is a hint.
  std::vector<std::uint8_t> out;
  if (Result<std::unique_ptr<EntryInfo>> st = f.Stat();
      st.ok() && st.value->Size() > 0 && !st.value->IsDir()) {
    out.reserve(static_cast<std::size_t>(st.value->Size()));
  }
  std::uint8_t chunk[base::kReadChunk];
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

Result<EntryList> Files::ReadDir(std::string_view path) {
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  Result<EntryList> entries = opened.value->Readdir(-1);
  if (!entries.ok()) return entries;
  byName(entries.value);
  return entries;
}

}  // namespace filestore
