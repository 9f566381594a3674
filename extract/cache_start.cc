#include "extract/cache_start.h"

#include <utility>

#include "extract/cache_dir.h"
#include "extract/room.h"
#include "system/safe_dir.h"

namespace extract::cache {
namespace {

using base::Error;
using base::Result;
using base::Status;

// How many times a start looks again at a key that other starts changed
// under it (published, repaired or removed) before it gives up.
constexpr int kAttempts = 8;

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
  Result<std::string> real = sys::RealPath(base);
  if (!real.ok() && real.err->IsNotExist()) {
    real = sys::RealPath(base::Clean(base + "/.."));
    name = base::Base(base);
  }
  if (!real.ok()) return {base, std::nullopt};
  if (std::optional<std::string> why = sys::WhyNotForAppsAbove(real.value, user)) {
    return {{}, Error(*why)};
  }
  return {name.empty() ? real.value : base::Join({real.value, name}), std::nullopt};
}

}  // namespace

CacheStart Start::Run() {
  Result<std::string> base =
      CacheBase(options_.xdgCacheHome, options_.home, options_.darwin);
  if (!base.ok()) {
    FallBack(base.err->Text());
    return std::move(out_);
  }
  if (!records::IsPlainName(id_.Name) || KindOfName(id_.Key) != CacheName::kKey) {
    FallBack("the launcher's cache name or key is not valid");
    return std::move(out_);
  }
  Result<std::string> real = RealBase(base.value, options_.user);
  if (!real.ok()) {
    FallBack(real.err->Text());
    return std::move(out_);
  }
  Result<sys::HeldDir> names = OpenBase(real.value);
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

Result<sys::HeldDir> Start::OpenBase(const std::string& path) {
  Result<sys::HeldDir> base = sys::HeldDir::Open(path);
  if (!base.ok() && base.err->IsNotExist()) {
    // Made, like the directories below it, when it is missing, but only in
    // a directory of the user's that no one else may write to.
    const std::string parentPath = base::Clean(path + "/..");
    Result<sys::HeldDir> parent = sys::HeldDir::Open(parentPath);
    if (!parent.ok()) return {{}, base.err};
    Result<sys::EntryInfo> info = sys::StatHeld(parent.value);
    if (!info.ok()) return {{}, info.err};
    if (Status why = CheckPrivate(info.value, parentPath, options_.user)) return {{}, why};
    Result<sys::HeldDir> made = EnterOrMake(parent.value, base::Base(path));
    if (!made.ok()) return made;
    base = sys::HeldDir::Open(path);
  }
  if (!base.ok()) return base;
  Result<sys::EntryInfo> info = sys::StatHeld(base.value);
  if (!info.ok()) return {{}, info.err};
  if (Status why = CheckPrivate(info.value, path, options_.user)) return {{}, why};
  return base;
}

Result<sys::HeldDir> Start::EnterDir(const sys::HeldDir& parent, std::string_view name, bool create) {
  const std::string path = base::Join({parent.path(), name});
  Result<sys::EntryInfo> info = StatAt(parent, name);
  if (!info.ok() && info.err->IsNotExist() && create) {
    Result<sys::HeldDir> made = MakeDirAt(parent, name, path);
    if (made.ok()) return made;
    // Made by another start meanwhile, or not to be made.
    info = StatAt(parent, name);
    if (!info.ok()) return {{}, made.err};
  }
  if (!info.ok()) return {{}, info.err};
  if (info.value.type == sys::EntryInfo::Type::kLink) return {{}, Error(path + ": a symbolic link")};
  if (Status why = CheckPrivate(info.value, path, options_.user)) return {{}, why};
  Result<sys::HeldDir> dir = OpenDirAt(parent, name);
  if (!dir.ok()) return dir;
  Result<sys::EntryInfo> held = sys::StatHeld(dir.value);
  if (!held.ok()) return {{}, held.err};
  if (!held.value.SameFile(info.value)) return {{}, Error(path + ": replaced while it was opened")};
  if (Status why = CheckPrivate(held.value, path, options_.user)) return {{}, why};
  return dir;
}

Result<sys::HeldDir> Start::EnterOrMake(const sys::HeldDir& parent, std::string_view name) {
  Result<sys::HeldDir> dir = EnterDir(parent, name, false);
  if (dir.ok() || !dir.err->IsNotExist()) return dir;
  if (!RoomFits(parent)) return {{}, Error("no room")};
  return EnterDir(parent, name, true);
}

bool Start::RoomFits(const sys::HeldDir& where) {
  if (roomChecked_) return true;
  roomChecked_ = true;
  Result<sys::FreeRoom> room = sys::FreeRoomAt(where);
  if (!room.ok()) return true;
  if (Status err = CheckRoom(root_, room.value, where.path())) {
    Failed("Error creating files, " + err->Text());
    return false;
  }
  return true;
}

Start::Step Start::Attempt() {
  Result<sys::EntryInfo> info = sys::StatAt(names_, id_.Key);
  if (info.ok()) return UseExisting();
  if (!info.err->IsNotExist()) return FallBack(info.err->Text());
  return FirstStart();
}

Start::Step Start::UseExisting() {
  Result<sys::HeldDir> tree = EnterDir(names_, id_.Key, false);
  if (!tree.ok()) {
    if (tree.err->IsNotExist()) return Step::kRetry;  // removed meanwhile
    return FallBack(tree.err->Text());
  }
  Result<bool> locked = sys::LockDir(tree.value, sys::LockKind::kShared, true);
  if (!locked.ok()) return FallBack(locked.err->Text());
  // Exchanged by a repair, or set aside by a clean-up, while this start
  // waited for its lock.
  if (!StillNamed(names_, id_.Key, tree.value)) return Step::kRetry;
  if (std::optional<std::string> diff = CheckTree(root_, tree.value, options_.extract.keepTimes)) {
    return Repair(std::move(tree.value), *diff);
  }
  return Ready(std::move(tree.value));
}

Start::Step Start::Ready(sys::HeldDir tree) {
  // Marks the key used; a failure only lets clean-up take it for unused
  // sooner.
  IgnoreError(TouchDir(tree), "it only keeps the clean-up from taking the key for unused");
  out_.outcome = CacheStart::Outcome::kReady;
  out_.tree.names = std::move(names_);
  out_.tree.key = std::move(tree);
  return Step::kDone;
}

}  // namespace extract::cache
