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

base::Result<sys::UniqueFd> Disk::CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                     const std::string& path, records::FileMode perm) {
  return ::sys::CreateFileAt(parent, name, path, perm);
}

base::Status Disk::SetFileTime(int fd, const std::string& path, std::int64_t seconds) {
  return ::sys::SetModTime(fd, path, seconds);
}

base::Status Disk::SetDirTime(const sys::HeldDir& dir, std::int64_t seconds) {
  return ::sys::SetModTime(dir.fd(), dir.path(), seconds);
}

base::Status Disk::SetLinkTime(const sys::HeldDir& parent, std::string_view name,
                               const std::string& path, std::int64_t seconds) {
  return ::sys::SetLinkModTime(parent, name, path, seconds);
}

Disk& SystemDisk() noexcept {
  static constinit struct : Disk {} system;
  return system;
}

}  // namespace extract
