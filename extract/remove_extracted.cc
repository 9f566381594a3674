/*
 * Removes a held directory by way of its parent, since an entry is unlinked from the directory
 * that holds it.
 */
#include "extract/remove_extracted.h"

#include <string>
#include <string_view>

#include "base/path.h"
#include "extract/rollback.h"
#include "system/dirs.h"
#include "system/remove_tree.h"

namespace extract {
namespace {

class LogMountPoints : public sys::RemovalObserver {
 public:
  void MountPointLeft(std::string_view path) noexcept override { LogMountPointLeft(path); }
};

}  // namespace

base::Status RemoveExtracted(const sys::HeldDir& tmp) {
  const std::string name = base::Base(tmp.path());
  // For /tmp/x1 the name is x1, and Clean is given /tmp/.
  const std::string parentPath =
      base::Clean(std::string_view(tmp.path()).substr(0, tmp.path().size() - name.size()));
  // Identity comes from the held directory, not from its path, so a replacement standing at that
  // name will not match.
  base::Result<sys::EntryInfo> self = sys::StatHeld(tmp);
  if (!self.ok()) return self.err;
  base::Result<sys::HeldDir> parent = sys::HeldDir::Open(parentPath);
  if (!parent.ok()) return parent.err;
  LogMountPoints mounts;
  return sys::RemoveTree(parent.value, name, self.value, &mounts);
}

}  // namespace extract
