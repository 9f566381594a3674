// CleanCache: staging directories, trees set aside and unused keys taken
// out of a launcher's directory, none that another process holds.

#include "extract/cache.h"

#include <vector>

#include "extract/cache_dir.h"
#include "system/remove_tree.h"

namespace extract {

using base::Result;

void CleanCache(const CachedTree& tree, std::string_view inUse, const CacheOptions& options) {
  Result<std::vector<std::string>> names = sys::ListDir(tree.names);
  if (!names.ok()) return;
  cache::LogMountPoints mounts(options);
  for (const std::string& name : names.value) {
    const CacheName kind = KindOfName(name);
    if (kind == CacheName::kOther || name == inUse) continue;
    Result<sys::EntryInfo> info = sys::StatAt(tree.names, name);
    if (!info.ok() || info.value.type != sys::EntryInfo::Type::kDir) continue;
    if (kind == CacheName::kKey && options.now - info.value.mtime < kUnusedKeySeconds) continue;
    Result<sys::HeldDir> dir = sys::OpenDirAt(tree.names, name);
    if (!dir.ok()) continue;
    Result<bool> locked = sys::LockDir(dir.value, sys::LockKind::kExclusive, false);
    if (!locked.ok() || !locked.value || !cache::StillNamed(tree.names, name, dir.value)) continue;
    Result<sys::EntryInfo> held = sys::StatHeld(dir.value);
    if (!held.ok()) continue;
    if (kind != CacheName::kKey) {
      base::IgnoreError(sys::RemoveTree(tree.names, name, held.value, &mounts),
                  "what stays is tried again by a later clean-up");
      continue;
    }
    // Used again since it was listed: kept.
    if (options.now - held.value.mtime < kUnusedKeySeconds) continue;
    if (std::optional<std::string> aside =
            cache::SetAside(tree.names, name, name, options.random)) {
      base::IgnoreError(sys::RemoveTree(tree.names, *aside, held.value, &mounts),
                  "what stays is tried again by a later clean-up");
    }
  }
}

}  // namespace extract
