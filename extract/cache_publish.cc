// A cached start's writing: a tree written into a staging directory, made
// durable, then published under its key, or exchanged with a damaged tree
// (which is removed, or set aside while another start holds it).

#include "extract/cache_start.h"

#include <utility>

#include "extract/cache_dir.h"
#include "extract/pause.h"
#include "system/remove_tree.h"
#include "system/signals.h"

namespace extract::cache {

using base::Error;
using base::Result;
using base::Status;

Start::Step Start::FirstStart() {
  std::optional<std::pair<std::string, sys::HeldDir>> staging = WriteStaging();
  if (!staging) return Step::kDone;
  auto& [name, dir] = *staging;
  if (Status err = sys::RenameNoReplace(names_, name, id_.Key)) {
    // Another start published the key first: its tree is used instead.
    const bool published = sys::StatAt(names_, id_.Key).ok();
    RemoveStaging(name, dir);
    if (published) return Step::kRetry;
    return FallBack(err->Text());
  }
  base::IgnoreError(sys::SyncDir(names_),
              "the tree is published already; only its name may not yet be on the disk");
  pause::At("published");
  // Others may check and use it now.
  Result<bool> shared = sys::LockDir(dir, sys::LockKind::kShared, true);
  if (!shared.ok()) return FallBack(shared.err->Text());
  dir.SetPath(KeyPath());
  return Ready(std::move(dir));
}

Start::Step Start::Repair(sys::HeldDir damaged, const std::string& difference) {
  // Never waited for: another start may hold its shared lock for as long
  // as its app runs from the tree. Had, no other start is using the
  // damaged tree, and it is removed once exchanged; not had, it is set
  // aside instead, for a clean-up to remove once no start holds it. A try
  // that fails may also have dropped this start's shared lock (flock
  // converts by releasing first): this start does not use that tree
  // again either way.
  Result<bool> alone = LockDir(damaged, sys::LockKind::kExclusive, false);
  if (!alone.ok()) return FallBack(alone.err->Text());
  // Repaired by another start since it was checked.
  if (!StillNamed(names_, id_.Key, damaged)) return Step::kRetry;
  Result<sys::EntryInfo> old = StatHeld(damaged);
  if (!old.ok()) return FallBack(old.err->Text());
  Log("Repairing the cached tree " + damaged.path() + ", " + difference);
  std::optional<std::pair<std::string, sys::HeldDir>> staging = WriteStaging();
  if (!staging) return Step::kDone;
  auto& [name, dir] = *staging;
  if (std::optional<Step> step = Exchange(name, dir, damaged, alone.value)) return *step;
  pause::At("exchanged");
  Result<bool> shared = sys::LockDir(dir, sys::LockKind::kShared, true);
  if (!shared.ok()) return FallBack(shared.err->Text());
  // The damaged tree, now under the staging name: removed through its
  // descriptors, no link in it followed. What stays is removed by a later
  // clean-up once this start is gone.
  if (alone.value) {
    LogMountPoints mounts(options_);
    base::IgnoreError(RemoveTree(names_, name, old.value, &mounts),
                "what stays is removed by a later clean-up");
  }
  dir.SetPath(KeyPath());
  return Ready(std::move(dir));
}

std::optional<Start::Step> Start::Exchange(const std::string& name, const sys::HeldDir& dir,
                                           const sys::HeldDir& damaged, bool alone) {
  Result<sys::HeldDir> exchanging = LockExchanges();
  if (!exchanging.ok()) {
    RemoveStaging(name, dir);
    return FallBack(exchanging.err->Text());
  }
  // Another start's repair exchanged it first: its tree is used instead.
  if (!StillNamed(names_, id_.Key, damaged)) {
    RemoveStaging(name, dir);
    return Step::kRetry;
  }
  if (Status err = sys::RenameExchange(names_, name, id_.Key)) {
    RemoveStaging(name, dir);
    return FallBack(err->Text());
  }
  // Held by another start: the damaged tree, now under the staging name,
  // gets a name of its own, which no start looks for and which clean-up
  // removes once no start holds it.
  if (!alone) SetAside(names_, name, id_.Key, options_.random);
  base::IgnoreError(sys::SyncDir(names_),
              "the fresh tree is in place already; only its name may not yet be on the disk");
  return std::nullopt;
}

Result<sys::HeldDir> Start::LockExchanges() {
  Result<sys::HeldDir> again = sys::HeldDir::Open(names_.path());
  if (!again.ok()) return again;
  Result<sys::EntryInfo> held = StatHeld(names_);
  if (!held.ok()) return {{}, held.err};
  Result<sys::EntryInfo> opened = sys::StatHeld(again.value);
  if (!opened.ok()) return {{}, opened.err};
  if (!opened.value.SameFile(held.value)) {
    return {{}, Error(names_.path() + ": replaced while it was opened")};
  }
  Result<bool> locked = sys::LockDir(again.value, sys::LockKind::kExclusive, true);
  if (!locked.ok()) return {{}, locked.err};
  return again;
}

std::optional<std::pair<std::string, sys::HeldDir>> Start::WriteStaging() {
  if (!RoomFits(names_)) return std::nullopt;
  Result<std::pair<std::string, sys::HeldDir>> staging = MakeStaging();
  if (!staging.ok()) {
    FallBack(staging.err->Text());
    return std::nullopt;
  }
  auto& [name, dir] = staging.value;
  pause::At("staging made");
  // A stop signal while the tree is written ends the start only once the
  // staging directory is gone and its line logged (when this scope closes,
  // should it be the last).
  sys::StopScope hold;
  // The records' permission bits exactly, whatever the mask.
  const records::FileMode mask = sys::SetFileCreationMask(0);
  ExtractOptions extract = options_.extract;
  if (!extract.log) extract.log = options_.log;  // the start's lines go one way
  const Extracted x = Extract(root_, dir, extract);
  sys::SetFileCreationMask(mask);
  if (!x.ok()) {
    RemoveStaging(name, dir);
    Unwritten(x);
    return std::nullopt;
  }
  pause::At("tree written");
  if (Status err = sys::SyncTree(dir)) {
    RemoveStaging(name, dir);
    FallBack(err->Text());
    return std::nullopt;
  }
  pause::At("tree durable");
  return std::move(staging.value);
}

void Start::Unwritten(const Extracted& x) {
  switch (x.outcome) {
    case Extracted::Outcome::kWritten:
      break;
    case Extracted::Outcome::kDamaged:
      Failed(x.err->Text());
      break;
    case Extracted::Outcome::kNoMemory:
      Failed(std::string("Error creating files, ") + kNoMemoryText);
      break;
    case Extracted::Outcome::kStopped:
      Failed("Error creating files, signal: " + sys::SignalName(x.signal));
      out_.outcome = CacheStart::Outcome::kStopped;
      out_.signal = x.signal;
      break;
    case Extracted::Outcome::kFailed:
      FallBack(x.err->Text());
      break;
  }
}

Result<std::pair<std::string, sys::HeldDir>> Start::MakeStaging() {
  Status last;
  for (int i = 0; i < kNameAttempts; ++i) {
    Result<std::string> digits = sys::RandomDigits(options_.random);
    if (!digits.ok()) return {{}, digits.err};
    std::string name = std::string(id_.Key) + ".partial-" + digits.value;
    const std::string path = base::Join({names_.path(), name});
    Result<sys::HeldDir> dir = MakeDirAt(names_, name, path);
    if (!dir.ok()) {
      last = dir.err;
      if (StatAt(names_, name).ok()) continue;  // the name was taken
      return {{}, dir.err};
    }
    // A clean-up that found it before it was locked removes it: another
    // name is drawn then.
    Result<bool> locked = sys::LockDir(dir.value, sys::LockKind::kExclusive, false);
    if (!locked.ok()) return {{}, locked.err};
    if (!locked.value || !StillNamed(names_, name, dir.value)) continue;
    return {{std::move(name), std::move(dir.value)}, std::nullopt};
  }
  return {{}, last ? last : Error(names_.path() + ": no staging directory could be made")};
}

void Start::RemoveStaging(const std::string& name, const sys::HeldDir& dir) {
  LogMountPoints mounts(options_);
  if (Result<sys::EntryInfo> info = sys::StatHeld(dir); info.ok()) {
    base::IgnoreError(sys::RemoveTree(names_, name, info.value, &mounts),
                "what stays is removed by a later clean-up");
  }
}

}  // namespace extract::cache
