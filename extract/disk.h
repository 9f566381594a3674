// The disk as an extraction sees it: the calls Extract makes to put a tree
// there, so that a test can make any of them fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"
#include "system/platform.h"

namespace extract {

// The calls that make an extracted tree. Every one does, by default, what
// the function of the same name in system/platform.h does, with its
// errors; the system calls that writing, truncating and closing are made
// of are FileCalls' (one pwrite at a time, and so on), so that a test
// overrides a single call and the extraction meets it as it would meet
// the system's, short writes and EINTR included. A test's disk derives
// from it and overrides what it makes fail; everything else goes to the
// disk.
//
// Called from several threads at once (writes, truncations and closes, of
// different files or of one file at offsets that do not overlap); what an
// override keeps must be safe for that.
class Disk : public sys::FileCalls {
 public:
  // Makes the directory `name` in `parent` and holds it (MakeDirAt).
  virtual base::Result<sys::HeldDir> MakeDirAt(const sys::HeldDir& parent, std::string_view name,
                                          const std::string& path, bool* made);
  // Gives the held directory its permissions (ChmodDir).
  virtual base::Status ChmodDir(const sys::HeldDir& dir, records::FileMode perm);
  // Makes the link `name` in `parent` (MakeLinkAt).
  virtual base::Status MakeLinkAt(const sys::HeldDir& parent, std::string_view name,
                                  const std::string& path, std::string_view target);
  // Makes `name` in `parent` another name of the file at `from` below
  // `top` (MakeHardLinkAt).
  virtual base::Status MakeHardLinkAt(const sys::HeldDir& top, std::string_view from,
                                      const sys::HeldDir& parent, std::string_view name,
                                      const std::string& path);
  // Sets the extended attribute `x` on the open file or directory `fd`
  // (SetXattrFd), or on the link at `path` itself (SetLinkXattr): false
  // where the file system takes none.
  virtual base::Result<bool> SetXattr(int fd, const std::string& path, const records::Xattr& x);
  virtual base::Result<bool> SetLinkXattr(const std::string& path, const records::Xattr& x);
  // Gives the open file its permissions (ChmodFile).
  virtual base::Status ChmodFile(int fd, const std::string& path, records::FileMode perm);
  // Creates the new file `name` in `parent` (CreateFileAt); it is closed
  // with CloseFile, after release().
  virtual base::Result<sys::UniqueFd> CreateFileAt(const sys::HeldDir& parent, std::string_view name,
                                         const std::string& path, records::FileMode perm);

  // Sets the modification time of the open file `fd`, of the held
  // directory, or of the link `name` in `parent` itself (SetModTime,
  // SetLinkModTime).
  virtual base::Status SetFileTime(int fd, const std::string& path, std::int64_t seconds);
  virtual base::Status SetDirTime(const sys::HeldDir& dir, std::int64_t seconds);
  virtual base::Status SetLinkTime(const sys::HeldDir& parent, std::string_view name,
                                   const std::string& path, std::int64_t seconds);

  // WriteAt, TruncateFile and CloseFile, through this disk's calls.
  base::Status WriteAt(int fd, const std::string& path, std::span<const std::uint8_t> data,
                       std::uint64_t offset) {
    return ::sys::WriteAt(fd, path, data, offset, *this);
  }
  base::Status TruncateFile(int fd, const std::string& path, std::uint64_t size) {
    return ::sys::TruncateFile(fd, path, size, *this);
  }
  base::Status CloseFile(int fd, const std::string& path) {
    return ::sys::CloseFile(fd, path, *this);
  }

 protected:
  ~Disk() = default;
};

// The disk itself: every call as system/platform.h makes it.
Disk& SystemDisk() noexcept;

}  // namespace extract
