#include "extract/extract.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/zeros.h"
#include "codecs/content.h"
#include "extract/outcome.h"
#include "extract/pause.h"
#include "extract/piece.h"
#include "extract/rollback.h"
#include "extract/threads.h"
#include "system/arena.h"
#include "system/exe_text.h"
#include "system/processors.h"
#include "system/signals.h"
#include "system/threads.h"

namespace extract {
namespace {

using base::Error;
using base::Status;
using records::DirFile;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// A worker's stack: decoding keeps its buffers elsewhere.
constexpr std::size_t kWorkerStack = std::size_t{256} << 10;

// What a thread of the extraction waits on. Each thread has its own, so
// that an event wakes only the thread waiting for it.
struct Waiter {
  base::CondVar cv;
  // Under the extraction's mutex: the file it waits to see created, or
  // kNone.
  std::size_t file = kNone;
  // Under the extraction's mutex: whether it waits for a file to be
  // closed (only the creating thread does).
  bool closes = false;
};

// A file's decoding and writing.
struct FileWork {
  std::uint32_t entry = 0;       // its index among the entries
  std::size_t firstUnit = 0;     // its first unit of work
  extract::PiecePlan plan;     // plan.count pieces; 0: one stream
  // The rest under the extraction's mutex.
  std::size_t left = 0;          // units not yet done
  std::size_t busy = 0;          // units taken and not yet done
  // Open while its pieces arrive; closed with CloseFile, so that its
  // error is seen (dropped, it would be closed without a word).
  sys::UniqueFd fd;
  bool created = false;
  bool done = false;             // every unit done, and the file closed
  bool refused = false;          // a piece was refused: decode it whole
  bool holes = false;            // a piece of zeros was left a hole
  std::string path;              // its disk path, while it is open
};

// How many entries, and files among them, lie below a directory record.
struct TreeCount {
  std::size_t entries = 0;
  std::size_t files = 0;
};

// Whether `rec` is a later name of a file written before it (a hard link).
bool IsLaterName(const DirFile& rec) {
  return !rec.IsDir && (rec.Mode & records::ModeSymlink) == 0 && !rec.HardLink.empty();
}

TreeCount CountBelow(const DirFile& dir) {
  TreeCount n;
  for (const DirFile& child : dir.Files) {
    ++n.entries;
    if ((child.Mode & records::ModeSymlink) != 0 || IsLaterName(child)) continue;
    if (!child.IsDir) {
      ++n.files;
      continue;
    }
    const TreeCount below = CountBelow(child);
    n.entries += below.entries;
    n.files += below.files;
  }
  return n;
}

class Extraction;

struct WorkerArg {
  Extraction* self;
  std::size_t slot;  // its buffers, waiter and worker handle
};

class Extraction {
 public:
  Extraction(const DirFile& root, const sys::HeldDir& dist,
             const ExtractOptions& options)
      : root_(root), dist_(dist), options_(options), disk_(*options.disk) {}
  ~Extraction() { Shutdown(); }

  // Everything but the roll-back, its outcome kept for Take: an exception
  // on this thread ends it as one on a worker does.
  void Run() noexcept EXCLUDES(mu_);
  // Stops the workers and waits for them, and closes every file.
  void Shutdown() noexcept EXCLUDES(mu_);
  // What to report (Outcome::Take); once, after Shutdown.
  Extracted Take() noexcept EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return outcome_.Take();
  }
  // Removes what was made.
  void RollBack() noexcept {
    extract::RollBack(dist_, {made_.data(), madeCount_});
  }
  // A stop signal came (on the signal thread): nothing more is written,
  // and every waiter wakes. The first one is kept.
  void Stop(int sig) noexcept EXCLUDES(mu_);

 private:
  // Run's part that may throw.
  void Extract();
  void PlanDir(const DirFile& dir, std::uint32_t parent);
  void PlanLaterNames();
  bool MapRooms() EXCLUDES(mu_);
  std::span<std::uint8_t> Room(std::size_t slot);
  void StartWorker(std::size_t slot) noexcept;
  static void* WorkerMain(void* arg);
  void WorkLoop(std::size_t slot) noexcept;

  // The creating thread's part.
  void CreateAll();
  bool CreateEntry(std::size_t i, const sys::HeldDir& here,
                   std::vector<sys::HeldDir>& open, extract::PieceDecoder& dec,
                   sys::ExeTextReader& reader);
  // Makes entry `i`, a later name of a file, in `here` once its first name
  // is written whole; false (the failure told) when it cannot be made.
  bool CreateLaterName(std::size_t i, const sys::HeldDir& here, const std::string& path,
                       extract::PieceDecoder& dec, sys::ExeTextReader& reader);
  // Waits until file `f` is written and closed, helping with the files
  // made meanwhile; false when entries are no longer to be made.
  bool WaitForFile(std::size_t f, extract::PieceDecoder& dec, sys::ExeTextReader& reader)
      EXCLUDES(mu_);
  // The path of entry `entry` below dist_, its names joined by "/".
  std::string RelativePath(std::size_t entry) const;
  // Sets the extended attributes of `rec` on the entry made at `path`,
  // through `fd` (a file's or a directory's), or on the link itself when
  // `fd` is -1: the first error, if any. Where the file system takes none,
  // one line says so, and none is tried again.
  Status SetAttrs(const DirFile& rec, int fd, const std::string& path);
  // SetAttrs for the file just created as `fd`, its owner's writing lent
  // for the moment when its mode denies it.
  Status SetFileAttrs(const DirFile& rec, int fd, const std::string& path);
  void FinishDir(const sys::HeldDir& dir, std::size_t entry);
  bool WaitForRoom(extract::PieceDecoder& dec, sys::ExeTextReader& reader)
      EXCLUDES(mu_);
  void WaitForAll() EXCLUDES(mu_);
  // The creating thread waits once, the caller testing what it waits for
  // around it: woken by a file closed, a failure or a stop.
  void WaitForClose() REQUIRES(mu_) {
    Waiter& me = waiters_[0];
    me.closes = true;
    me.cv.Wait(mu_);
    me.closes = false;
  }

  // Units of work, on any thread; `slot` is the thread's.
  std::size_t TakeUnit(bool createdOnly) EXCLUDES(mu_);
  void DoUnit(std::size_t u, std::size_t slot, extract::PieceDecoder& dec,
              sys::ExeTextReader& reader);
  void FinishUnit(std::size_t f, std::size_t slot, sys::ExeTextReader& reader, bool hole);
  void Stream(std::size_t f, std::size_t slot, sys::ExeTextReader& reader, bool over);
  void Extend(std::size_t f, int fd);
  int WaitCreated(std::size_t f, std::size_t slot) EXCLUDES(mu_);
  void Write(std::size_t f, int fd, std::span<const std::uint8_t> bytes,
             std::uint64_t at);
  void Close(std::size_t f) EXCLUDES(mu_);

  // Whether the file that is entry `entry` may be written; whether entries
  // are still being made (nothing has failed); whether to stop taking work.
  bool MayWrite(std::size_t entry) const { return gate_.MayWrite(entry); }
  bool Creating() const { return gate_.Creating(); }
  bool Stopping() const { return gate_.Stopping(); }

  // Events of the outcome, on any thread: each wakes every waiting
  // thread, since what they wait for may never come.
  void Failed(std::size_t entry, std::string text) EXCLUDES(mu_);
  void FailedLocked(std::size_t entry, std::string text) REQUIRES(mu_);
  void Damaged(std::size_t f, const Error& err) EXCLUDES(mu_);
  // An exception ended the thread's work: running out of memory
  // (std::bad_alloc), or a fault. Call in a catch block only.
  void Caught() noexcept EXCLUDES(mu_);
  void WakeAllLocked() REQUIRES(mu_);

  const DirFile& root_;
  const sys::HeldDir& dist_;
  const ExtractOptions options_;
  Disk& disk_;
  records::FileMode mask_ = 0;
  // The creating thread's: whether the file system has not yet refused
  // extended attributes.
  bool attrsTaken_ = true;

  // The plan: every entry in writing order, the files among them, and the
  // file each unit of work belongs to.
  std::vector<const DirFile*> entries_;
  std::vector<MadeEntry> made_;
  std::vector<FileWork> files_;
  std::vector<std::uint32_t> unitFile_;
  // For each later name of a file (an entry whose record has a HardLink),
  // the index among the files of its first name; kNone when the HardLink
  // names no file written before it.
  std::unordered_map<std::size_t, std::size_t> firstFile_;
  // How many entries were made, in order: the first entry that could not
  // be made is not among them, so that the roll-back leaves whatever stood
  // in its way.
  std::size_t madeCount_ = 0;

  // One block for the buffers of every thread, one room of roomStride_
  // bytes per slot (args_.size() of them); the creating thread has slot 0.
  sys::Arena rooms_;
  std::size_t roomStride_ = 0;
  // Per slot: the worker's argument; the handle of the worker of the next
  // slot, which this slot's thread starts before it decodes (the creating
  // thread starts the first), so that the creating thread makes entries
  // while the workers start. Each handle is written only by the thread
  // before it, and read once that thread has been joined.
  std::vector<WorkerArg> args_;
  std::vector<sys::Worker> workers_;

  // What may still be written, read without the lock; only outcome_
  // changes it.
  WriteGate gate_;

  base::Mutex mu_;
  // One per slot (a stop signal wakes them from the signal thread).
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
  Outcome outcome_ GUARDED_BY(mu_){gate_};
  std::vector<char> taken_ GUARDED_BY(mu_);  // for each unit, whether it was taken
  std::size_t nextUnit_ GUARDED_BY(mu_) = 0;  // no unit before it is left
  std::size_t openFiles_ GUARDED_BY(mu_) = 0;
  std::size_t filesDone_ GUARDED_BY(mu_) = 0;
};

void Extraction::PlanDir(const DirFile& dir, std::uint32_t parent) {
  std::vector<const DirFile*> children;
  children.reserve(dir.Files.size());
  for (const DirFile& child : dir.Files) children.push_back(&child);
  // Byte order of the names (char_traits<char> compares as unsigned).
  std::sort(children.begin(), children.end(),
            [](const DirFile* a, const DirFile* b) { return a->Name < b->Name; });
  for (const DirFile* rec : children) {
    const auto index = static_cast<std::uint32_t>(entries_.size());
    const bool link = (rec->Mode & records::ModeSymlink) != 0;
    entries_.push_back(rec);
    made_.push_back({rec->Name, parent, rec->IsDir && !link});
    if (link) continue;
    if (IsLaterName(*rec)) {
      firstFile_.emplace(index, kNone);
      continue;
    }
    if (rec->IsDir) {
      PlanDir(*rec, index);
      continue;
    }
    FileWork& w = files_.emplace_back();
    w.entry = index;
    w.firstUnit = unitFile_.size();
    w.plan = extract::PlanPieces(*rec, options_.piece);
    w.left = std::max<std::size_t>(w.plan.count, 1);
    unitFile_.insert(unitFile_.end(), w.left,
                     static_cast<std::uint32_t>(files_.size() - 1));
  }
}

void Extraction::PlanLaterNames() {
  if (firstFile_.empty()) return;
  std::unordered_map<std::string_view, std::size_t> fileAt;  // by Path
  for (std::size_t f = 0; f < files_.size(); ++f) fileAt.emplace(entries_[files_[f].entry]->Path, f);
  for (auto& [entry, first] : firstFile_) {
    auto it = fileAt.find(entries_[entry]->HardLink);
    if (it != fileAt.end() && files_[it->second].entry < entry) first = it->second;
  }
}

bool Extraction::MapRooms() {
  const std::size_t units = unitFile_.size();
  std::size_t threads = options_.threads != 0
                            ? options_.threads + 1
                            : ExtractThreads(sys::UsableProcessors(), units, files_.size());
  // No more threads than there are units to share.
  threads = std::max<std::size_t>(1, std::min(threads, units));
  roomStride_ = ExtractRoomStride(options_.piece);
  // Fewer threads when the memory for all cannot be had.
  for (; threads > 0; --threads) {
    base::Result<sys::Arena> block =
        sys::Arena::TryMap(ExtractBufferBytes(threads, options_.piece));
    if (!block.ok()) continue;
    rooms_ = std::move(block.value);
    break;
  }
  if (threads == 0) return false;
  args_.resize(threads);
  workers_.resize(threads);
  for (std::size_t i = 0; i < threads; ++i) args_[i] = {this, i};
  std::vector<Waiter> waiters(threads);
  // A stop signal wakes the waiters from the signal thread.
  base::MutexLock lock(mu_);
  waiters_ = std::move(waiters);
  return true;
}

std::span<std::uint8_t> Extraction::Room(std::size_t slot) {
  return rooms_.span().subspan(slot * roomStride_, roomStride_);
}

void Extraction::StartWorker(std::size_t slot) noexcept {
  if (slot >= args_.size() || Stopping()) return;
  // Without it, none after it either: the threads there are go on. So
  // too when not even the text of the failure can be had (a thread's
  // stack and a message both out of reach under a memory limit): only a
  // start that failed allocates.
  try {
    base::Result<sys::Worker> w =
        sys::Worker::Start(&Extraction::WorkerMain, &args_[slot], kWorkerStack);
    if (w.ok()) workers_[slot - 1] = std::move(w.value);
  } catch (const std::bad_alloc&) {
  }
}

void* Extraction::WorkerMain(void* arg) {
  auto* a = static_cast<WorkerArg*>(arg);
  a->self->StartWorker(a->slot + 1);
  a->self->WorkLoop(a->slot);
  return nullptr;
}

void Extraction::WorkLoop(std::size_t slot) noexcept {
  try {
    extract::PieceDecoder dec(extract::CutPieceRoom(Room(slot), options_.piece));
    sys::ExeTextReader reader;
    for (;;) {
      if (Stopping()) return;
      const std::size_t u = TakeUnit(false);
      if (u == kNone) return;
      DoUnit(u, slot, dec, reader);
    }
  } catch (...) {
    Caught();
  }
}

std::size_t Extraction::TakeUnit(bool createdOnly) {
  // Units are taken about in order, but one of a file that no other
  // thread is busy with comes first, a file already made before one still
  // to come: the system lets one thread at a time write into a file, and
  // two threads on one file wait for each other. Only once no other work
  // is left do two threads take units of one file.
  base::MutexLock lock(mu_);
  const std::size_t units = unitFile_.size();
  while (nextUnit_ < units && taken_[nextUnit_]) ++nextUnit_;
  constexpr std::size_t kLookAhead = 4096;
  const std::size_t end = std::min(units, nextUnit_ + kLookAhead);
  std::size_t busy = kNone;
  std::size_t pick = kNone;
  for (std::size_t u = nextUnit_; u < end; ++u) {
    if (taken_[u]) continue;
    const FileWork& w = files_[unitFile_[u]];
    // Files are made in order: from here on none is made yet, and the
    // creating thread does not wait for itself.
    if (createdOnly && !w.created && MayWrite(w.entry)) break;
    if (w.busy == 0) {
      pick = u;
      break;
    }
    // The first unit left of a busy file (a file's units are taken in
    // order); then on to the next file.
    if (busy == kNone) busy = u;
    u = w.firstUnit + std::max<std::size_t>(w.plan.count, 1) - 1;
  }
  if (pick == kNone) pick = busy;
  if (pick == kNone) return kNone;
  taken_[pick] = 1;
  ++files_[unitFile_[pick]].busy;
  return pick;
}

void Extraction::DoUnit(std::size_t u, std::size_t slot, extract::PieceDecoder& dec,
                        sys::ExeTextReader& reader) {
  const std::size_t f = unitFile_[u];
  FileWork& w = files_[f];
  const DirFile& rec = *entries_[w.entry];
  bool skip = false;
  {
    base::MutexLock lock(mu_);
    // A file after the first damaged one changes nothing of the outcome.
    skip = w.refused || outcome_.Skips(f);
  }
  bool hole = false;
  if (!skip && w.plan.count == 0) {
    Stream(f, slot, reader, false);
  } else if (!skip) {
    std::optional<extract::DecodedPiece> got =
        dec.Decode(rec, w.plan, u - w.firstUnit);
    if (!got) {
      base::MutexLock lock(mu_);
      w.refused = true;
    } else if (const int fd = WaitCreated(f, slot); fd >= 0) {
      // Checked, and nothing but zeros: a hole, which the file's length
      // set at its end makes.
      hole = !got->bytes.empty() && base::AllZeros(got->bytes);
      if (!hole) Write(f, fd, got->bytes, got->fileAt);
    }
  }
  FinishUnit(f, slot, reader, hole);
}

void Extraction::FinishUnit(std::size_t f, std::size_t slot,
                            sys::ExeTextReader& reader, bool hole) {
  FileWork& w = files_[f];
  bool whole = false;
  int extend = -1;
  {
    base::MutexLock lock(mu_);
    w.holes = w.holes || hole;
    --w.busy;
    if (--w.left > 0) return;
    whole = w.refused && !outcome_.Skips(f);
    if (!w.refused && w.holes) extend = w.fd.get();
  }
  // Every piece is done: the whole file again, from its start, the way the
  // sequential decoder reads it, over whatever the pieces wrote.
  if (whole) Stream(f, slot, reader, true);
  if (extend >= 0) Extend(f, extend);
  Close(f);
}

void Extraction::Extend(std::size_t f, int fd) {
  // Every piece checked out, the ones of zeros left holes, the last one
  // perhaps among them: the file's length is its record's.
  FileWork& w = files_[f];
  if (!MayWrite(w.entry)) return;
  const auto size = static_cast<std::uint64_t>(entries_[w.entry]->Size);
  if (Status e = disk_.TruncateFile(fd, w.path, size)) {
    Failed(w.entry, "error crating file '" + w.path + "', " + e->Text() + " ");
  }
}

void Extraction::Stream(std::size_t f, std::size_t slot,
                        sys::ExeTextReader& reader, bool over) {
  FileWork& w = files_[f];
  const DirFile& rec = *entries_[w.entry];
  const int fd = WaitCreated(f, slot);
  std::uint64_t at = 0;
  bool writeFailed = false;
  // Whether the file may hold bytes already: the pieces' (`over`) or a
  // pass's before. Pieces of zeros are left holes, so those bytes go
  // first, lest they show through.
  bool written = over;
  sys::ChunkSource* source =
      sys::ExeTextReader::Available() ? &reader : nullptr;
  const auto decode = [&] {
    at = 0;
    if (written && fd >= 0 && !writeFailed && MayWrite(w.entry)) {
      if (Status e = disk_.TruncateFile(fd, w.path, 0)) {
        Failed(w.entry, "error crating file '" + w.path + "', " + e->Text() + " ");
        writeFailed = true;
      }
    }
    return codecs::DecodeContentPieces(
        rec.Compressed, options_.piece, source,
        [&](std::span<const std::uint8_t> bytes) -> Status {
          if (Stopping()) return Error("stopped");
          if (fd >= 0 && !writeFailed && MayWrite(w.entry) && !base::AllZeros(bytes)) {
            written = true;
            if (Status e = disk_.WriteAt(fd, w.path, bytes, at)) {
              Failed(w.entry, "error crating file '" + w.path + "', " + e->Text() + " ");
              writeFailed = true;
            }
          }
          at += bytes.size();
          return std::nullopt;
        });
  };
  Status err = decode();
  if (err && source != nullptr && !Stopping()) {
    // The text read through the executable's file may not be the running
    // image's (a file put in its place): damage is reported only if the
    // mapped text, read again, fails too.
    source = nullptr;
    err = decode();
  }
  if (Stopping()) return;
  if (err) {
    Damaged(f, *err);
    return;
  }
  if (fd >= 0 && !writeFailed && MayWrite(w.entry)) {
    if (Status e = disk_.TruncateFile(fd, w.path, at)) {
      Failed(w.entry, "error crating file '" + w.path + "', " + e->Text() + " ");
    }
  }
}

int Extraction::WaitCreated(std::size_t f, std::size_t slot) {
  base::MutexLock lock(mu_);
  FileWork& w = files_[f];
  Waiter& me = waiters_[slot];
  me.file = f;
  while (!w.created && MayWrite(w.entry)) me.cv.Wait(mu_);
  me.file = kNone;
  return w.created && MayWrite(w.entry) ? w.fd.get() : -1;
}

void Extraction::Write(std::size_t f, int fd, std::span<const std::uint8_t> bytes,
                       std::uint64_t at) {
  FileWork& w = files_[f];
  if (Status err = disk_.WriteAt(fd, w.path, bytes, at)) {
    Failed(w.entry, "error crating file '" + w.path + "', " + err->Text() + " ");
  }
}

void Extraction::Close(std::size_t f) {
  // Its last unit is done. The descriptor and the path are taken under the
  // lock (after a failure the creating thread may still be making the
  // file), and the close, which may take a while, is made outside it. The
  // path is held only while the file is open: a tree of many files would
  // otherwise hold every path at once.
  FileWork& w = files_[f];
  int fd = -1;
  std::string path;
  {
    base::MutexLock lock(mu_);
    fd = w.fd.release();
    path.swap(w.path);
  }
  Status err;
  // After its last write, which would change it again.
  if (fd >= 0 && options_.keepTimes && MayWrite(w.entry)) {
    err = disk_.SetFileTime(fd, path, entries_[w.entry]->ModTime);
  }
  if (fd >= 0) {
    Status closed = disk_.CloseFile(fd, path);
    if (!err) err = std::move(closed);
  }
  base::MutexLock lock(mu_);
  if (err) FailedLocked(w.entry, "error crating file '" + path + "', " + err->Text() + " ");
  if (fd >= 0) --openFiles_;
  ++filesDone_;
  w.done = true;
  // Only the creating thread waits for files to be closed.
  if (waiters_[0].closes) waiters_[0].cv.NotifyOne();
}

void Extraction::WakeAllLocked() {
  for (Waiter& w : waiters_) w.cv.NotifyOne();
}

void Extraction::Failed(std::size_t entry, std::string text) {
  base::MutexLock lock(mu_);
  FailedLocked(entry, std::move(text));
}

void Extraction::FailedLocked(std::size_t entry, std::string text) {
  outcome_.Failed(entry, Error(std::move(text), base::ErrorKind::kIO));
  WakeAllLocked();
}

void Extraction::Damaged(std::size_t f, const Error& err) {
  base::MutexLock lock(mu_);
  outcome_.Damaged(f, err);
  WakeAllLocked();
}

void Extraction::Caught() noexcept {
  // The unit that failed is never finished: everything stops, rather than
  // wait for its file.
  base::MutexLock lock(mu_);
  try {
    throw;
  } catch (const std::bad_alloc&) {
    outcome_.NoMemory();
  } catch (const std::exception& e) {
    outcome_.Fault(e.what());
  } catch (...) {
    outcome_.Fault("an exception of no standard type");
  }
  WakeAllLocked();
}

void Extraction::Stop(int sig) noexcept {
  base::MutexLock lock(mu_);
  outcome_.Stopped(sig);
  WakeAllLocked();
}

bool Extraction::WaitForRoom(extract::PieceDecoder& dec,
                             sys::ExeTextReader& reader) {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (!Creating()) return false;
      if (openFiles_ < options_.openFiles) return true;
    }
    // Help with the files already open rather than wait for them.
    if (const std::size_t u = TakeUnit(true); u != kNone) {
      DoUnit(u, 0, dec, reader);
      continue;
    }
    // Every unit of the open files is taken (none is added while this
    // thread waits): until one closes, or everything stops.
    base::MutexLock lock(mu_);
    while (Creating() && openFiles_ >= options_.openFiles) WaitForClose();
  }
}

void Extraction::FinishDir(const sys::HeldDir& dir, std::size_t entry) {
  if (!Creating()) return;
  const records::FileMode mode = entries_[entry]->Mode & ~mask_;
  Status err = disk_.ChmodDir(dir, mode);
  // Nothing more is made in it, and every directory below it has its time.
  if (!err && options_.keepTimes) err = disk_.SetDirTime(dir, entries_[entry]->ModTime);
  if (err) Failed(entry, "error crating dir '" + dir.path() + "', " + err->Text() + " ");
}

bool Extraction::CreateEntry(std::size_t i, const sys::HeldDir& here,
                             std::vector<sys::HeldDir>& open, extract::PieceDecoder& dec,
                             sys::ExeTextReader& reader) {
  const DirFile& rec = *entries_[i];
  const std::string path = base::Join({here.path(), rec.Name});
  if ((rec.Mode & records::ModeSymlink) != 0) {
    Status err = disk_.MakeLinkAt(here, rec.Name, path, rec.Target);
    if (!err) {
      madeCount_ = i + 1;
      // Its attributes first: setting one changes no modification time,
      // but the link's own is its last word.
      err = SetAttrs(rec, -1, path);
      if (!err && options_.keepTimes) err = disk_.SetLinkTime(here, rec.Name, path, rec.ModTime);
    }
    if (err) {
      Failed(i, "error crating file '" + path + "', " + err->Text() + " ");
      return false;
    }
    return true;
  }
  if (IsLaterName(rec)) return CreateLaterName(i, here, path, dec, reader);
  if (rec.IsDir) {
    // Made once mkdir worked, even if it could not then be opened: the
    // roll-back takes it too.
    bool made = false;
    base::Result<sys::HeldDir> sub = disk_.MakeDirAt(here, rec.Name, path, &made);
    if (made) madeCount_ = i + 1;
    if (!sub.ok()) {
      Failed(i, "error crating dir '" + path + "', " + sub.err->Text() + " ");
      return false;
    }
    // Set while it is still 0700: FinishDir gives it its mode.
    if (Status err = SetAttrs(rec, sub.value.fd(), path)) {
      Failed(i, "error crating dir '" + path + "', " + err->Text() + " ");
      return false;
    }
    open.push_back(std::move(sub.value));
    return true;
  }
  base::Result<sys::UniqueFd> fd =
      disk_.CreateFileAt(here, rec.Name, path, rec.Mode & records::ModePerm);
  if (!fd.ok()) {
    Failed(i, "error crating file '" + path + "', " + fd.err->Text() + " ");
    return false;
  }
  madeCount_ = i + 1;
  if (Status err = SetFileAttrs(rec, fd.value.get(), path)) {
    Failed(i, "error crating file '" + path + "', " + err->Text() + " ");
    return false;
  }
  base::MutexLock lock(mu_);
  // The file's work: the entry's index among the files is found by its
  // order, files_ being in entry order.
  auto it = std::lower_bound(
      files_.begin(), files_.end(), i,
      [](const FileWork& w, std::size_t entry) { return w.entry < entry; });
  it->fd = std::move(fd.value);
  it->path = path;
  it->created = true;
  ++openFiles_;
  // Wake the threads that decoded a piece of it ahead, and no other.
  const auto f = static_cast<std::size_t>(it - files_.begin());
  for (Waiter& w : waiters_) {
    if (w.file == f) w.cv.NotifyOne();
  }
  return true;
}

Status Extraction::SetAttrs(const DirFile& rec, int fd, const std::string& path) {
  for (const records::Xattr& x : rec.Xattrs) {
    if (!attrsTaken_) return std::nullopt;
    base::Result<bool> set = fd >= 0 ? disk_.SetXattr(fd, path, x) : disk_.SetLinkXattr(path, x);
    if (!set.ok()) return std::move(set.err);
    if (set.value) continue;
    // Said once; the rest of the tree is on the same file system.
    attrsTaken_ = false;
    const std::string line =
        "Not setting extended attributes, " + path + ": its file system takes none";
    if (options_.log) {
      options_.log(line);
    } else {
      base::LogLine(line);
    }
  }
  return std::nullopt;
}

Status Extraction::SetFileAttrs(const DirFile& rec, int fd, const std::string& path) {
  if (rec.Xattrs.empty() || !attrsTaken_) return std::nullopt;
  // Only a file its owner may write takes attributes: one whose mode denies
  // it has the bit until they are set.
  const records::FileMode perm = rec.Mode & records::ModePerm & ~mask_;
  const bool lend = (perm & 0200) == 0;
  if (lend) {
    if (Status err = disk_.ChmodFile(fd, path, perm | 0200)) return err;
  }
  Status err = SetAttrs(rec, fd, path);
  if (lend && !err) err = disk_.ChmodFile(fd, path, perm);
  return err;
}

std::string Extraction::RelativePath(std::size_t entry) const {
  std::vector<std::string_view> names;
  for (std::size_t e = entry; e != kTopEntry; e = made_[e].parent) names.push_back(made_[e].name);
  std::string rel;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += *it;
  }
  return rel;
}

bool Extraction::WaitForFile(std::size_t f, extract::PieceDecoder& dec,
                             sys::ExeTextReader& reader) {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (!Creating()) return false;
      if (files_[f].done) return true;
    }
    // Help with the files already made rather than wait for them.
    if (const std::size_t u = TakeUnit(true); u != kNone) {
      DoUnit(u, 0, dec, reader);
      continue;
    }
    // Every unit of the files made is taken: until the file is closed, or
    // everything stops.
    base::MutexLock lock(mu_);
    while (Creating() && !files_[f].done) WaitForClose();
  }
}

bool Extraction::CreateLaterName(std::size_t i, const sys::HeldDir& here,
                                 const std::string& path, extract::PieceDecoder& dec,
                                 sys::ExeTextReader& reader) {
  const std::size_t f = firstFile_.at(i);
  if (f == kNone) {
    Failed(i, "error crating file '" + path + "', link " + path + ": " +
                  std::string(entries_[i]->HardLink) + " is not a file written before it ");
    return false;
  }
  // The first name is written whole before it gets another.
  if (!WaitForFile(f, dec, reader)) return false;
  if (Status err = disk_.MakeHardLinkAt(dist_, RelativePath(files_[f].entry), here,
                                        entries_[i]->Name, path)) {
    Failed(i, "error crating file '" + path + "', " + err->Text() + " ");
    return false;
  }
  madeCount_ = i + 1;
  return true;
}

void Extraction::CreateAll() {
  extract::PieceDecoder dec(extract::CutPieceRoom(Room(0), options_.piece));
  sys::ExeTextReader reader;
  // The directories being filled, outermost first, with their entries.
  std::vector<sys::HeldDir> open;
  std::vector<std::size_t> openEntry;
  open.reserve(16);
  openEntry.reserve(16);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::uint32_t parent = made_[i].parent;
    while (!openEntry.empty() && openEntry.back() != parent) {
      FinishDir(open.back(), openEntry.back());
      open.pop_back();
      openEntry.pop_back();
    }
    if (!Creating()) break;
    const bool file = !made_[i].isDir &&
                      (entries_[i]->Mode & records::ModeSymlink) == 0 &&
                      !IsLaterName(*entries_[i]);
    if (file && !WaitForRoom(dec, reader)) break;
    const sys::HeldDir& here = open.empty() ? dist_ : open.back();
    const std::size_t depth = open.size();
    if (!CreateEntry(i, here, open, dec, reader)) break;
    if (open.size() > depth) openEntry.push_back(i);
  }
  while (!open.empty()) {
    FinishDir(open.back(), openEntry.back());
    open.pop_back();
    openEntry.pop_back();
  }
  if (Creating()) pause::At("entries made");
  // Then the creating thread decodes too.
  for (;;) {
    if (Stopping()) return;
    const std::size_t u = TakeUnit(false);
    if (u == kNone) return;
    DoUnit(u, 0, dec, reader);
  }
}

void Extraction::WaitForAll() {
  base::MutexLock lock(mu_);
  while (!Stopping() && filesDone_ != files_.size()) WaitForClose();
}

void Extraction::Run() noexcept {
  try {
    Extract();
  } catch (...) {
    Caught();
  }
}

void Extraction::Extract() {
  mask_ = sys::FileCreationMask();
  if (!root_.IsDir) {
    base::MutexLock lock(mu_);
    outcome_.Failed(0, Error("error reading dir '" + std::string(root_.Path) + "', " +
                             base::NotDirectoryError().Text()));
    return;
  }
  // Sized once: a tree of many files would otherwise hold each list
  // twice for a moment as it grows.
  const TreeCount count = CountBelow(root_);
  entries_.reserve(count.entries);
  made_.reserve(count.entries);
  files_.reserve(count.files);
  unitFile_.reserve(count.files);
  PlanDir(root_, kTopEntry);
  PlanLaterNames();
  {
    std::vector<char> taken(unitFile_.size(), 0);
    base::MutexLock lock(mu_);
    taken_ = std::move(taken);
  }
  if (!MapRooms()) {
    base::MutexLock lock(mu_);
    outcome_.NoMemory();
    return;
  }
  // The executable's file is opened once and held to the end: opened now,
  // before any entry is made, it never takes the descriptor that undoing
  // them would need.
  sys::ExeTextReader::Available();
  StartWorker(1);
  CreateAll();
  WaitForAll();
}

void Extraction::Shutdown() noexcept {
  {
    base::MutexLock lock(mu_);
    outcome_.Finish();
    WakeAllLocked();
  }
  // In order: each handle was written by the thread joined before it.
  for (sys::Worker& w : workers_) w.Join();
  // Only after a failure: the outcome is already one.
  for (FileWork& w : files_) {
    if (w.fd.valid()) {
      base::IgnoreError(disk_.CloseFile(w.fd.release(), w.path),
                  "only after a failure, which is what is reported");
    }
  }
}

}  // namespace

Extracted Extract(const DirFile& root, const sys::HeldDir& dist,
                  const ExtractOptions& options) {
  Extraction x(root, dist, options);
  auto stop = [&x](const sys::CaughtSignal& sig) { x.Stop(sig.number); };
  // Held until the roll-back is done, so that a second signal cannot cut
  // it short.
  std::optional<sys::StopScope> scope;
  if (options.catchSignals) scope.emplace(stop);
  x.Run();
  x.Shutdown();
  // A signal sent before this point but not yet handled (its thread not
  // yet run) counts as one that came while the extraction ran: however
  // late the system lets the signal thread run, the outcome is the same.
  if (scope) sys::AwaitPendingStopSignals();
  Extracted out = x.Take();
  // A signal, whatever else went wrong, and one that came after the last
  // look, undoes the tree all the same.
  if (const sys::CaughtSignal sig = sys::FirstStopSignal(); scope && sig.number != 0) {
    out = Extracted{};
    out.outcome = Extracted::Outcome::kStopped;
    out.signal = sig.number;
  }
  if (!out.ok()) x.RollBack();
  return out;
}

}  // namespace extract
