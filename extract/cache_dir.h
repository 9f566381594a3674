// What the cache's start, repair and clean-up share about the directories
// they work in: whether a directory may hold the cache, whether a name
// still names a directory held open, setting a tree aside, and logging
// the mount points a removal leaves. Used only by the cache's own files
// (cache.h is the cache's interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "extract/cache.h"
#include "records/records.h"
#include "system/dirs.h"
#include "system/platform.h"
#include "system/remove_tree.h"

namespace extract::cache {

// Names drawn for a staging directory, or for a tree set aside, before
// giving up.
inline constexpr int kNameAttempts = 100;

using sys::Octal;

// Whether the held directory, which `info` describes, may hold the cache:
// owned by `user` and writable by no one else. The reason when not:
// "<path>: not a directory", "<path>: owned by uid U, not by uid V" or
// "<path>: writable by group or others (mode 0775)".
base::Status CheckPrivate(const sys::EntryInfo& info, const std::string& path, uid_t user);

// Whether `name` in `parent` is still the held directory `dir`.
bool StillNamed(const sys::HeldDir& parent, std::string_view name, const sys::HeldDir& dir);

// Renames the directory `from` in `names` to `<key>.old-<nine random
// digits>`, a name no start looks for and clean-up removes once it can
// take the directory's exclusive lock. The name taken, or nothing when
// none could be (`from` is left as it is).
std::optional<std::string> SetAside(const sys::HeldDir& names, std::string_view from,
                                    std::string_view key, const sys::RandomSource& random);

// Logs each mount point a removal leaves (MountPointLine), through the
// cache's log; `options` must outlive it.
class LogMountPoints : public sys::RemovalObserver {
 public:
  explicit LogMountPoints(const CacheOptions& options) : options_(options) {}
  void MountPointLeft(std::string_view path) noexcept override;

 private:
  const CacheOptions& options_;
};

}  // namespace extract::cache
