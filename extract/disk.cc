#include "extract/disk.h"

namespace extract {

base::Result<sys::HeldDir> Disk::MakeDirAt(const sys::HeldDir& parent, std::string_view name,
                                      const std::string& path, bool* made) {
  return ::sys::MakeDirAt(parent, name, path, made);
}

base::Status Disk::ChmodDir(const sys::HeldDir& dir, records::FileMode perm) {
  return ::sys::ChmodDir(dir, perm);
}

base::Status Disk::MakeLinkAt(const sys::HeldDir& parent, std::string_view name,
                              const std::string& path, std::string_view target) {
  return ::sys::MakeLinkAt(parent, name, path, target);
}

base::Status Disk::MakeHardLinkAt(const sys::HeldDir& top, std::string_view from,
                                  const sys::HeldDir& parent, std::string_view name,
                                  const std::string& path) {
  return ::sys::MakeHardLinkAt(top, from, parent, name, path);
}

base::Result<sys::UniqueFd> Disk::CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                     const std::string& path, records::FileMode perm) {
  return ::sys::CreateFileAt(parent, name, path, perm);
}

Disk& SystemDisk() noexcept {
  static constinit struct : Disk {} system;
  return system;
}

}  // namespace extract
