/*
 * Hands the list of made entries to the shared removal, with an observer that logs mount points
 * from a stack buffer and signals the first removal.
 */
#include "extract/rollback.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "extract/pause.h"

namespace extract {
namespace {

// Logs each mount point a roll-back leaves; passes the "rolling back"
// moment once the first entry is removed.
class RollBackObserver : public sys::RemovalObserver {
 public:
  void MountPointLeft(std::string_view path) noexcept override { LogMountPointLeft(path); }
  void Removed(std::size_t) noexcept override {
    if (removedOne_) return;
    removedOne_ = true;
    pause::At("rolling back");
  }

 private:
  bool removedOne_ = false;
};

}  // namespace

std::string_view MountPointLine(std::string_view path, std::span<char> out) noexcept {
  std::size_t len = 0;
  for (std::string_view part : {std::string_view("Leaving "), path,
                                std::string_view(" in place: a file system is mounted there")}) {
    // The room left can reach zero but never wraps below it: with 10 characters, "Leaving " takes
    // 8, the path 2 and the ending none.
    const std::size_t n = std::min(part.size(), out.size() - len);
    std::memcpy(out.data() + len, part.data(), n);
    len += n;
  }
  return {out.data(), len};
}

void LogMountPointLeft(std::string_view path) noexcept {
  // The fixed words take 49 characters, which leaves 4351 for the path before the ending is cut.
  char line[4400];
  base::LogLine(MountPointLine(path, line));
}

void RollBack(const sys::HeldDir& top, std::span<const MadeEntry> made) noexcept {
  RollBackObserver observer;
  sys::RemoveEntries(top, made, &observer);
}

}  // namespace extract
