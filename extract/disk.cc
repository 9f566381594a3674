#include "extract/disk.h"

#include "system/xattrs.h"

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

base::Result<bool> Disk::SetXattr(int fd, const std::string& path, const records::Xattr& x) {
  return ::sys::SetXattrFd(fd, path, x.Name, x.Value);
}

base::Result<bool> Disk::SetLinkXattr(const std::string& path, const records::Xattr& x) {
  return ::sys::SetLinkXattr(path, x.Name, x.Value);
}

base::Status Disk::ChmodFile(int fd, const std::string& path, records::FileMode perm) {
  return ::sys::ChmodFile(fd, path, perm);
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
