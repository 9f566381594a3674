#include "extract/cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "extract/pause.h"
#include "extract/rollback.h"
#include "extract/room.h"
#include "system/dirs.h"
#include "system/remove_tree.h"
#include "system/safe_dir.h"
#include "system/signals.h"

namespace kestrelbox {
namespace {

using base::Error;
using base::Result;
using base::Status;
using filestore::DirFile;

// How many times a start looks again at a key that other starts changed
// under it (published, repaired or removed) before it gives up.
constexpr int kAttempts = 8;
// Names drawn for a staging directory before giving up.
constexpr int kStagingAttempts = 100;
constexpr std::size_t kKeyLength = 64;

bool IsKey(std::string_view s) {
  return s.size() == kKeyLength &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Octal(filestore::FileMode m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

const char* TypeName(EntryInfo::Type t) {
  switch (t) {
    case EntryInfo::Type::kFile: return "file";
    case EntryInfo::Type::kDir: return "directory";
    case EntryInfo::Type::kLink: return "symbolic link";
    case EntryInfo::Type::kOther: break;
  }
  return "special file";
}

EntryInfo::Type TypeOf(const DirFile& rec) {
  if ((rec.Mode & filestore::ModeSymlink) != 0) return EntryInfo::Type::kLink;
  return rec.IsDir ? EntryInfo::Type::kDir : EntryInfo::Type::kFile;
}

// Logs each mount point a removal leaves (MountPointLine), through the
// cache's log.
class LogMountPoints : public RemovalObserver {
 public:
  explicit LogMountPoints(const CacheOptions& options) : options_(options) {}
  void MountPointLeft(std::string_view path) noexcept override {
    if (!options_.log) return;
    char line[4400];
    try {
      options_.log(MountPointLine(path, line));
    } catch (...) {
      // A line that cannot be logged changes nothing of the removal.
    }
  }

 private:
  const CacheOptions& options_;
};

// Whether the held directory, which `info` describes, may hold the cache:
// owned by `user` and writable by no one else. The reason when not.
Status CheckPrivate(const EntryInfo& info, const std::string& path, uid_t user) {
  if (info.type != EntryInfo::Type::kDir) return Error(path + ": not a directory");
  if (info.uid != user) {
    return Error(path + ": owned by uid " + std::to_string(info.uid) + ", not by uid " +
                 std::to_string(user));
  }
  if ((info.perm & 022) != 0) {
    return Error(path + ": writable by group or others (mode " + Octal(info.perm) + ")");
  }
  return std::nullopt;
}

// The cache's base as it is opened: its real path or, when it is missing,
// the real path of the directory it is to be made in joined with its
// name; `base` itself when neither resolves (opening it says what is
// wrong then). The reason, "<directory>: <why>", when a directory above
// that one may not hold a tree to open, or its file system is mounted
// noexec (WhyNotForAppsAbove): another user could swap the tree under the
// path handed to open. That directory itself is held to CheckPrivate by
// OpenBase.
Result<std::string> RealBase(const std::string& base, uid_t user) {
  std::string name;
  Result<std::string> real = RealPath(base);
  if (!real.ok() && real.err->IsNotExist()) {
    real = RealPath(base::Clean(base + "/.."));
    name = base::Base(base);
  }
  if (!real.ok()) return {base, std::nullopt};
  if (std::optional<std::string> why = WhyNotForAppsAbove(real.value, user)) {
    return {{}, Error(*why)};
  }
  return {name.empty() ? real.value : base::Join({real.value, name}), std::nullopt};
}

// Whether `name` in `parent` is still the held directory `dir`.
bool StillNamed(const HeldDir& parent, std::string_view name, const HeldDir& dir) {
  Result<EntryInfo> at = StatAt(parent, name);
  Result<EntryInfo> held = StatHeld(dir);
  return at.ok() && held.ok() && at.value.SameFile(held.value);
}

// Renames the directory `from` in `names` to `<key>.old-<nine random
// digits>`, a name no start looks for and clean-up removes once it can
// take the directory's exclusive lock. The name taken, or nothing when
// none could be (`from` is left as it is).
std::optional<std::string> SetAside(const HeldDir& names, std::string_view from,
                                    std::string_view key, const RandomSource& random) {
  for (int i = 0; i < kStagingAttempts; ++i) {
    Result<std::string> digits = RandomDigits(random);
    if (!digits.ok()) return std::nullopt;
    std::string aside = std::string(key) + ".old-" + digits.value;
    if (!RenameNoReplace(names, from, aside)) return aside;
    if (!StatAt(names, aside).ok()) return std::nullopt;  // not for want of a name
  }
  return std::nullopt;
}

std::optional<std::string> CheckDir(const DirFile& rec, const HeldDir& dir,
                                    const std::string& rel) {
  Result<std::vector<std::string>> names = ListDir(dir);
  if (!names.ok()) return names.err->Text();
  std::sort(names.value.begin(), names.value.end());
  std::vector<const DirFile*> kids;
  kids.reserve(rec.Files.size());
  for (const DirFile& k : rec.Files) kids.push_back(&k);
  std::sort(kids.begin(), kids.end(),
            [](const DirFile* a, const DirFile* b) { return a->Name < b->Name; });
  auto at = [&](std::string_view name) { return rel.empty() ? std::string(name) : rel + "/" + std::string(name); };
  for (std::size_t i = 0, j = 0; i < kids.size() || j < names.value.size(); ++i, ++j) {
    if (j == names.value.size() || (i < kids.size() && kids[i]->Name < names.value[j])) {
      return at(kids[i]->Name) + ": missing";
    }
    if (i == kids.size() || names.value[j] < kids[i]->Name) {
      return at(names.value[j]) + ": not in the tree";
    }
  }
  for (const DirFile* k : kids) {
    const std::string path = at(k->Name);
    Result<EntryInfo> info = StatAt(dir, k->Name);
    if (!info.ok()) return info.err->Text();
    const EntryInfo::Type want = TypeOf(*k);
    if (info.value.type != want) {
      return path + ": a " + TypeName(info.value.type) + ", not a " + TypeName(want);
    }
    if (want == EntryInfo::Type::kLink) {
      Result<std::string> target = ReadLinkAt(dir, k->Name);
      if (!target.ok()) return target.err->Text();
      if (target.value != k->Target) {
        return path + ": links to \"" + target.value + "\", not \"" + std::string(k->Target) + "\"";
      }
      continue;
    }
    if (info.value.perm != (k->Mode & filestore::ModePerm)) {
      return path + ": mode " + Octal(info.value.perm) + ", not " + Octal(k->Mode & filestore::ModePerm);
    }
    if (want == EntryInfo::Type::kFile) {
      const auto size = static_cast<std::uint64_t>(k->Size > 0 ? k->Size : 0);
      if (info.value.size != size) {
        return path + ": " + std::to_string(info.value.size) + " bytes, not " + std::to_string(size);
      }
      continue;
    }
    Result<HeldDir> sub = OpenDirAt(dir, k->Name);
    if (!sub.ok()) return sub.err->Text();
    if (std::optional<std::string> diff = CheckDir(*k, sub.value, path)) return diff;
  }
  return std::nullopt;
}

// One cached start.
class Start {
 public:
  Start(const filestore::CacheIdentity& id, const DirFile& root, const CacheOptions& options)
      : id_(id), root_(root), options_(options) {}

  CacheStart Run();

 private:
  enum class Step { kDone, kRetry };

  Step Attempt();
  Step FirstStart();
  Step UseExisting();
  Step Repair(HeldDir damaged, const std::string& difference);
  Step Ready(HeldDir tree);
  // Writes the tree into a new staging directory, made durable; its name
  // and the directory, held with an exclusive lock. Nothing on failure
  // (the outcome is set then).
  std::optional<std::pair<std::string, HeldDir>> WriteStaging();
  void RemoveStaging(const std::string& name, const HeldDir& dir);

  Result<HeldDir> OpenBase(const std::string& path);
  Result<HeldDir> EnterDir(const HeldDir& parent, std::string_view name, bool create);
  // EnterDir, making the directory when it is missing and the tree fits
  // (RoomFits) below `parent`.
  Result<HeldDir> EnterOrMake(const HeldDir& parent, std::string_view name);
  // Whether the tree fits on the file system of `where`, checked once a
  // start, before anything is written: when it does not, the outcome is
  // kFailed and its line logged. True when the room cannot be told.
  bool RoomFits(const HeldDir& where);
  Result<std::pair<std::string, HeldDir>> MakeStaging();
  // A second descriptor of the launcher's directory, held with an
  // exclusive lock (waited for): a repair holds it only from its last look
  // at the key to the end of its exchange, never while a tree is written
  // or an app runs, so that two repairs never both exchange one damaged
  // tree (the second would put the first's fresh tree aside under it).
  Result<HeldDir> LockExchanges();

  Step FallBack(const std::string& why) {
    Log("Not using the cache, " + why + "; extracting into TMPDIR");
    out_.outcome = CacheStart::Outcome::kFallBack;
    return Step::kDone;
  }
  Step Failed(const std::string& line) {
    Log(line);
    out_.outcome = CacheStart::Outcome::kFailed;
    failed_ = true;
    return Step::kDone;
  }
  void Log(std::string_view line) const {
    if (options_.log) options_.log(line);
  }
  std::string KeyPath() const { return base::Join({names_.path(), id_.Key}); }

  const filestore::CacheIdentity& id_;
  const DirFile& root_;
  const CacheOptions& options_;
  HeldDir names_;
  CacheStart out_;
  bool roomChecked_ = false;
  bool failed_ = false;
};

CacheStart Start::Run() {
  Result<std::string> base =
      CacheBase(options_.xdgCacheHome, options_.home, options_.darwin);
  if (!base.ok()) {
    FallBack(base.err->Text());
    return std::move(out_);
  }
  if (!filestore::IsPlainName(id_.Name) || !IsKey(id_.Key)) {
    FallBack("the launcher's cache name or key is not valid");
    return std::move(out_);
  }
  Result<std::string> real = RealBase(base.value, options_.user);
  if (!real.ok()) {
    FallBack(real.err->Text());
    return std::move(out_);
  }
  Result<HeldDir> names = OpenBase(real.value);
  for (std::string_view name : {std::string_view(kCacheDirName), id_.Name}) {
    if (!names.ok()) break;
    names = EnterOrMake(names.value, name);
  }
  if (failed_) return std::move(out_);
  if (!names.ok()) {
    FallBack(names.err->Text());
    return std::move(out_);
  }
  names_ = std::move(names.value);
  for (int i = 0; i < kAttempts; ++i) {
    if (Attempt() == Step::kDone) return std::move(out_);
  }
  FallBack(KeyPath() + ": changed by other starts each time it was looked at");
  return std::move(out_);
}

Result<HeldDir> Start::OpenBase(const std::string& path) {
  Result<HeldDir> base = HeldDir::Open(path);
  if (!base.ok() && base.err->IsNotExist()) {
    // Made, like the directories below it, when it is missing, but only in
    // a directory of the user's that no one else may write to.
    const std::string parentPath = base::Clean(path + "/..");
    Result<HeldDir> parent = HeldDir::Open(parentPath);
    if (!parent.ok()) return {{}, base.err};
    Result<EntryInfo> info = StatHeld(parent.value);
    if (!info.ok()) return {{}, info.err};
    if (Status why = CheckPrivate(info.value, parentPath, options_.user)) return {{}, why};
    Result<HeldDir> made = EnterOrMake(parent.value, base::Base(path));
    if (!made.ok()) return made;
    base = HeldDir::Open(path);
  }
  if (!base.ok()) return base;
  Result<EntryInfo> info = StatHeld(base.value);
  if (!info.ok()) return {{}, info.err};
  if (Status why = CheckPrivate(info.value, path, options_.user)) return {{}, why};
  return base;
}

Result<HeldDir> Start::EnterDir(const HeldDir& parent, std::string_view name, bool create) {
  const std::string path = base::Join({parent.path(), name});
  Result<EntryInfo> info = StatAt(parent, name);
  if (!info.ok() && info.err->IsNotExist() && create) {
    Result<HeldDir> made = MakeDirAt(parent, name, path);
    if (made.ok()) return made;
    // Made by another start meanwhile, or not to be made.
    info = StatAt(parent, name);
    if (!info.ok()) return {{}, made.err};
  }
  if (!info.ok()) return {{}, info.err};
  if (info.value.type == EntryInfo::Type::kLink) return {{}, Error(path + ": a symbolic link")};
  if (Status why = CheckPrivate(info.value, path, options_.user)) return {{}, why};
  Result<HeldDir> dir = OpenDirAt(parent, name);
  if (!dir.ok()) return dir;
  Result<EntryInfo> held = StatHeld(dir.value);
  if (!held.ok()) return {{}, held.err};
  if (!held.value.SameFile(info.value)) return {{}, Error(path + ": replaced while it was opened")};
  if (Status why = CheckPrivate(held.value, path, options_.user)) return {{}, why};
  return dir;
}

Result<HeldDir> Start::EnterOrMake(const HeldDir& parent, std::string_view name) {
  Result<HeldDir> dir = EnterDir(parent, name, false);
  if (dir.ok() || !dir.err->IsNotExist()) return dir;
  if (!RoomFits(parent)) return {{}, Error("no room")};
  return EnterDir(parent, name, true);
}

bool Start::RoomFits(const HeldDir& where) {
  if (roomChecked_) return true;
  roomChecked_ = true;
  Result<FreeRoom> room = FreeRoomAt(where);
  if (!room.ok()) return true;
  if (Status err = CheckRoom(root_, room.value, where.path())) {
    Failed("Error creating files, " + err->Text());
    return false;
  }
  return true;
}

Start::Step Start::Attempt() {
  Result<EntryInfo> info = StatAt(names_, id_.Key);
  if (info.ok()) return UseExisting();
  if (!info.err->IsNotExist()) return FallBack(info.err->Text());
  return FirstStart();
}

Start::Step Start::UseExisting() {
  Result<HeldDir> tree = EnterDir(names_, id_.Key, false);
  if (!tree.ok()) {
    if (tree.err->IsNotExist()) return Step::kRetry;  // removed meanwhile
    return FallBack(tree.err->Text());
  }
  Result<bool> locked = LockDir(tree.value, LockKind::kShared, true);
  if (!locked.ok()) return FallBack(locked.err->Text());
  // Exchanged by a repair, or set aside by a clean-up, while this start
  // waited for its lock.
  if (!StillNamed(names_, id_.Key, tree.value)) return Step::kRetry;
  if (std::optional<std::string> diff = CheckTree(root_, tree.value)) {
    return Repair(std::move(tree.value), *diff);
  }
  return Ready(std::move(tree.value));
}

Start::Step Start::Ready(HeldDir tree) {
  // Marks the key used; a failure only lets clean-up take it for unused
  // sooner.
  TouchDir(tree);
  out_.outcome = CacheStart::Outcome::kReady;
  out_.tree.names = std::move(names_);
  out_.tree.key = std::move(tree);
  return Step::kDone;
}

Start::Step Start::FirstStart() {
  std::optional<std::pair<std::string, HeldDir>> staging = WriteStaging();
  if (!staging) return Step::kDone;
  auto& [name, dir] = *staging;
  if (Status err = RenameNoReplace(names_, name, id_.Key)) {
    // Another start published the key first: its tree is used instead.
    const bool published = StatAt(names_, id_.Key).ok();
    RemoveStaging(name, dir);
    if (published) return Step::kRetry;
    return FallBack(err->Text());
  }
  SyncDir(names_);
  pause::At("published");
  // Others may check and use it now.
  Result<bool> shared = LockDir(dir, LockKind::kShared, true);
  if (!shared.ok()) return FallBack(shared.err->Text());
  dir.SetPath(KeyPath());
  return Ready(std::move(dir));
}

Start::Step Start::Repair(HeldDir damaged, const std::string& difference) {
  // Never waited for: another start may hold its shared lock for as long
  // as its app runs from the tree. Had, no other start is using the
  // damaged tree, and it is removed once exchanged; not had, it is set
  // aside instead, for a clean-up to remove once no start holds it. A try
  // that fails may also have dropped this start's shared lock (flock
  // converts by releasing first): this start does not use that tree
  // again either way.
  Result<bool> alone = LockDir(damaged, LockKind::kExclusive, false);
  if (!alone.ok()) return FallBack(alone.err->Text());
  // Repaired by another start since it was checked.
  if (!StillNamed(names_, id_.Key, damaged)) return Step::kRetry;
  Result<EntryInfo> old = StatHeld(damaged);
  if (!old.ok()) return FallBack(old.err->Text());
  Log("Repairing the cached tree " + damaged.path() + ", " + difference);
  std::optional<std::pair<std::string, HeldDir>> staging = WriteStaging();
  if (!staging) return Step::kDone;
  auto& [name, dir] = *staging;
  {
    Result<HeldDir> exchanging = LockExchanges();
    if (!exchanging.ok()) {
      RemoveStaging(name, dir);
      return FallBack(exchanging.err->Text());
    }
    // Another start's repair exchanged it first: its tree is used instead.
    if (!StillNamed(names_, id_.Key, damaged)) {
      RemoveStaging(name, dir);
      return Step::kRetry;
    }
    if (Status err = RenameExchange(names_, name, id_.Key)) {
      RemoveStaging(name, dir);
      return FallBack(err->Text());
    }
    // Held by another start: the damaged tree, now under the staging name,
    // gets a name of its own, which no start looks for and which clean-up
    // removes once no start holds it.
    if (!alone.value) SetAside(names_, name, id_.Key, options_.random);
    SyncDir(names_);
  }
  pause::At("exchanged");
  Result<bool> shared = LockDir(dir, LockKind::kShared, true);
  if (!shared.ok()) return FallBack(shared.err->Text());
  // The damaged tree, now under the staging name: removed through its
  // descriptors, no link in it followed. What stays is removed by a later
  // clean-up once this start is gone.
  if (alone.value) {
    LogMountPoints mounts(options_);
    RemoveTree(names_, name, old.value, &mounts);
  }
  dir.SetPath(KeyPath());
  return Ready(std::move(dir));
}

Result<HeldDir> Start::LockExchanges() {
  Result<HeldDir> again = HeldDir::Open(names_.path());
  if (!again.ok()) return again;
  Result<EntryInfo> held = StatHeld(names_);
  if (!held.ok()) return {{}, held.err};
  Result<EntryInfo> opened = StatHeld(again.value);
  if (!opened.ok()) return {{}, opened.err};
  if (!opened.value.SameFile(held.value)) {
    return {{}, Error(names_.path() + ": replaced while it was opened")};
  }
  Result<bool> locked = LockDir(again.value, LockKind::kExclusive, true);
  if (!locked.ok()) return {{}, locked.err};
  return again;
}

std::optional<std::pair<std::string, HeldDir>> Start::WriteStaging() {
  if (!RoomFits(names_)) return std::nullopt;
  Result<std::pair<std::string, HeldDir>> staging = MakeStaging();
  if (!staging.ok()) {
    FallBack(staging.err->Text());
    return std::nullopt;
  }
  auto& [name, dir] = staging.value;
  pause::At("staging made");
  // A stop signal while the tree is written ends the start only once the
  // staging directory is gone and its line logged (when this scope closes,
  // should it be the last).
  StopScope hold;
  // The records' permission bits exactly, whatever the mask.
  const filestore::FileMode mask = SetFileCreationMask(0);
  const Extracted x = Extract(root_, dir, options_.extract);
  SetFileCreationMask(mask);
  if (!x.ok()) {
    RemoveStaging(name, dir);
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
        Failed("Error creating files, signal: " + SignalName(x.signal));
        out_.outcome = CacheStart::Outcome::kStopped;
        out_.signal = x.signal;
        break;
      case Extracted::Outcome::kFailed:
        FallBack(x.err->Text());
        break;
    }
    return std::nullopt;
  }
  pause::At("tree written");
  if (Status err = SyncTree(dir)) {
    RemoveStaging(name, dir);
    FallBack(err->Text());
    return std::nullopt;
  }
  pause::At("tree durable");
  return std::move(staging.value);
}

Result<std::pair<std::string, HeldDir>> Start::MakeStaging() {
  Status last;
  for (int i = 0; i < kStagingAttempts; ++i) {
    Result<std::string> digits = RandomDigits(options_.random);
    if (!digits.ok()) return {{}, digits.err};
    std::string name = std::string(id_.Key) + ".partial-" + digits.value;
    const std::string path = base::Join({names_.path(), name});
    Result<HeldDir> dir = MakeDirAt(names_, name, path);
    if (!dir.ok()) {
      last = dir.err;
      if (StatAt(names_, name).ok()) continue;  // the name was taken
      return {{}, dir.err};
    }
    // A clean-up that found it before it was locked removes it: another
    // name is drawn then.
    Result<bool> locked = LockDir(dir.value, LockKind::kExclusive, false);
    if (!locked.ok()) return {{}, locked.err};
    if (!locked.value || !StillNamed(names_, name, dir.value)) continue;
    return {{std::move(name), std::move(dir.value)}, std::nullopt};
  }
  return {{}, last ? last : Error(names_.path() + ": no staging directory could be made")};
}

void Start::RemoveStaging(const std::string& name, const HeldDir& dir) {
  LogMountPoints mounts(options_);
  if (Result<EntryInfo> info = StatHeld(dir); info.ok()) RemoveTree(names_, name, info.value, &mounts);
}

}  // namespace

base::Result<std::string> CacheBase(std::string_view xdgCacheHome, std::string_view home,
                                    bool darwin) {
  if (!darwin && xdgCacheHome.starts_with('/')) return {base::Clean(xdgCacheHome), std::nullopt};
  if (home.empty()) return {{}, Error("HOME is not set")};
  if (!home.starts_with('/')) {
    return {{}, Error("HOME is not an absolute path: " + std::string(home))};
  }
  return {base::Join({home, darwin ? "Library/Caches" : ".cache"}), std::nullopt};
}

CacheName KindOfName(std::string_view name) {
  if (IsKey(name)) return CacheName::kKey;
  if (name.size() <= kKeyLength || !IsKey(name.substr(0, kKeyLength))) return CacheName::kOther;
  const std::string_view rest = name.substr(kKeyLength);
  if (rest.starts_with(".partial-") && AllDigits(rest.substr(9))) return CacheName::kStaging;
  if (rest.starts_with(".old-") && AllDigits(rest.substr(5))) return CacheName::kSetAside;
  return CacheName::kOther;
}

std::optional<std::string> CheckTree(const DirFile& root, const HeldDir& dir) {
  return CheckDir(root, dir, "");
}

CacheOptions LauncherCacheOptions() {
  CacheOptions o;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  o.home = home != nullptr ? home : "";
  o.xdgCacheHome = xdg != nullptr ? xdg : "";
#if defined(__APPLE__)
  o.darwin = true;
#endif
  o.user = EffectiveUser();
  o.now = static_cast<std::int64_t>(std::time(nullptr));
  o.log = [](std::string_view line) { base::LogLine(line); };
  return o;
}

CacheStart StartCached(const filestore::CacheIdentity& id, const DirFile& root,
                       const CacheOptions& options) {
  return Start(id, root, options).Run();
}

void CleanCache(const CachedTree& tree, std::string_view inUse, const CacheOptions& options) {
  Result<std::vector<std::string>> names = ListDir(tree.names);
  if (!names.ok()) return;
  LogMountPoints mounts(options);
  for (const std::string& name : names.value) {
    const CacheName kind = KindOfName(name);
    if (kind == CacheName::kOther || name == inUse) continue;
    Result<EntryInfo> info = StatAt(tree.names, name);
    if (!info.ok() || info.value.type != EntryInfo::Type::kDir) continue;
    if (kind == CacheName::kKey && options.now - info.value.mtime < kUnusedKeySeconds) continue;
    Result<HeldDir> dir = OpenDirAt(tree.names, name);
    if (!dir.ok()) continue;
    Result<bool> locked = LockDir(dir.value, LockKind::kExclusive, false);
    if (!locked.ok() || !locked.value || !StillNamed(tree.names, name, dir.value)) continue;
    Result<EntryInfo> held = StatHeld(dir.value);
    if (!held.ok()) continue;
    if (kind != CacheName::kKey) {
      RemoveTree(tree.names, name, held.value, &mounts);
      continue;
    }
    // Used again since it was listed: kept.
    if (options.now - held.value.mtime < kUnusedKeySeconds) continue;
    if (std::optional<std::string> aside = SetAside(tree.names, name, name, options.random)) {
      RemoveTree(tree.names, *aside, held.value, &mounts);
    }
  }
}

}  // namespace kestrelbox
