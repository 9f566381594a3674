// CleanCache: staging directories, trees set aside and unused keys taken
// out of a launcher's directory, none that another process holds.

#include "extract/cache.h"

#include <vector>

#include "extract/cache_dir.h"
#include "system/remove_tree.h"

namespace kestrelbox {

using base::Result;

void CleanCache(const CachedTree& tree, std::string_view inUse, const CacheOptions& options) {
  Result<std::vector<std::string>> names = ListDir(tree.names);
  if (!names.ok()) return;
  cache::LogMountPoints mounts(options);
  for (const std::string& name : names.value) {
    const CacheName kind = KindOfName(name);
    if (kind == CacheName::kOther || name == inUse) continue;
    Result<EntryInfo> info = StatAt(tree.names, name);
    if (!info.ok() || info.value.type != EntryInfo::Type::kDir) continue;
    if (kind == CacheName::kKey && options.now - info.value.mtime < kUnusedKeySeconds) continue;
    Result<HeldDir> dir = OpenDirAt(tree.names, name);
    if (!dir.ok()) continue;
    Result<bool> locked = LockDir(dir.value, LockKind::kExclusive, false);
    if (!locked.ok() || !locked.value || !cache::StillNamed(tree.names, name, dir.value)) continue;
    Result<EntryInfo> held = StatHeld(dir.value);
    if (!held.ok()) continue;
    if (kind != CacheName::kKey) {
      IgnoreError(RemoveTree(tree.names, name, held.value, &mounts),
                  "what stays is tried again by a later clean-up");
      continue;
    }
    // Used again since it was listed: kept.
    if (options.now - held.value.mtime < kUnusedKeySeconds) continue;
    if (std::optional<std::string> aside =
            cache::SetAside(tree.names, name, name, options.random)) {
      IgnoreError(RemoveTree(tree.names, *aside, held.value, &mounts),
                  "what stays is tried again by a later clean-up");
    }
  }
}

}  // namespace kestrelbox
