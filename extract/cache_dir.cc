#include "extract/cache_dir.h"


#include "extract/rollback.h"

namespace extract::cache {

using base::Error;
using base::Result;
using base::Status;

Status CheckPrivate(const sys::EntryInfo& info, const std::string& path, uid_t user) {
  if (info.type != sys::EntryInfo::Type::kDir) return Error(path + ": not a directory");
  if (info.uid != user) {
    return Error(path + ": owned by uid " + std::to_string(info.uid) + ", not by uid " +
                 std::to_string(user));
  }
  if ((info.perm & 022) != 0) {
    return Error(path + ": writable by group or others (mode " + Octal(info.perm) + ")");
  }
  return std::nullopt;
}

bool StillNamed(const sys::HeldDir& parent, std::string_view name, const sys::HeldDir& dir) {
  Result<sys::EntryInfo> at = sys::StatAt(parent, name);
  Result<sys::EntryInfo> held = sys::StatHeld(dir);
  return at.ok() && held.ok() && at.value.SameFile(held.value);
}

std::optional<std::string> SetAside(const sys::HeldDir& names, std::string_view from,
                                    std::string_view key, const sys::RandomSource& random) {
  for (int i = 0; i < kNameAttempts; ++i) {
    Result<std::string> digits = sys::RandomDigits(random);
    if (!digits.ok()) return std::nullopt;
    std::string aside = std::string(key) + ".old-" + digits.value;
    if (!sys::RenameNoReplace(names, from, aside)) return aside;
    if (!sys::StatAt(names, aside).ok()) return std::nullopt;  // not for want of a name
  }
  return std::nullopt;
}

void LogMountPoints::MountPointLeft(std::string_view path) noexcept {
  if (!options_.log) return;
  char line[4400];
  try {
    options_.log(MountPointLine(path, line));
  } catch (...) {
    // A line that cannot be logged changes nothing of the removal.
  }
}

}  // namespace extract::cache
