#include "extract/disk.h"

namespace kestrelbox {

base::Result<HeldDir> Disk::MakeDirAt(const HeldDir& parent, std::string_view name,
                                      const std::string& path, bool* made) {
  return ::kestrelbox::MakeDirAt(parent, name, path, made);
}

base::Status Disk::ChmodDir(const HeldDir& dir, filestore::FileMode perm) {
  return ::kestrelbox::ChmodDir(dir, perm);
}

base::Status Disk::MakeLinkAt(const HeldDir& parent, std::string_view name,
                              const std::string& path, std::string_view target) {
  return ::kestrelbox::MakeLinkAt(parent, name, path, target);
}

base::Result<UniqueFd> Disk::CreateFileAt(const HeldDir& parent, std::string_view name,
                                     const std::string& path, filestore::FileMode perm) {
  return ::kestrelbox::CreateFileAt(parent, name, path, perm);
}

Disk& SystemDisk() noexcept {
  static constinit struct : Disk {} system;
  return system;
}

}  // namespace kestrelbox
