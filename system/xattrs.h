// Extended attributes of directory entries, never through a symbolic link:
// which of them a payload carries, reading them (the generator), setting
// them (the launcher) and their names and sizes (the cache's check).
// Everything here is xattrs.cc's, portable, made of four system calls
// (xattr_calls.h): Linux's (llistxattr, lgetxattr, fsetxattr, lsetxattr) in
// xattrs_linux.cc, macOS's (their XATTR_NOFOLLOW forms) in
// xattrs_darwin.cc, and none elsewhere (xattrs_portable.cc), as on a file
// system that takes no attributes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sys {

// Whose rules say which attributes are carried: those of the system the
// tree was read on.
enum class XattrRules { kLinux, kDarwin };

// This system's: kLinux on Linux, kDarwin elsewhere.
XattrRules HostXattrRules();

// What becomes of the attribute `name` read under `rules`.
enum class XattrVerdict {
  kCarried,
  // A security tag that only the system sets (com.apple.quarantine,
  // com.apple.provenance, com.apple.macl), under either rules.
  kSystemTag,
  // On Linux, a namespace other than user. (security., trusted., system.):
  // the kernel's and the administrator's, not the tree's.
  kNotUser,
};
XattrVerdict JudgeXattr(std::string_view name, XattrRules rules);

// One attribute: its name and its value (bytes of any kind, empty too).
struct Xattr {
  std::string name;
  std::string value;
};

// The attributes of the entry at `path` itself (a link is not followed),
// every one whatever JudgeXattr says, in byte order of their names; none
// where the file system takes none. An attribute removed while it is read
// is left out. "listxattr <path>: ..." or "getxattr <path>: <name>: ...".
base::Result<std::vector<Xattr>> ReadXattrs(const std::string& path);

// The name of an attribute and the size of its value.
struct XattrSize {
  std::string name;
  std::size_t size = 0;
};

// The attributes of the entry at `path` itself as ReadXattrs finds them,
// with the sizes of their values instead of the values; nullopt where the
// file system takes none.
base::Result<std::optional<std::vector<XattrSize>>> XattrSizes(const std::string& path);

// Sets the attribute `name` to `value` on the open file or directory `fd`,
// which `path` names in messages. False (and nothing set) where the file
// system takes no extended attributes (ENOTSUP); "setxattr <path>: <name>:
// ..." on any other failure.
base::Result<bool> SetXattrFd(int fd, const std::string& path, std::string_view name,
                              std::string_view value);

// The same on the symbolic link at `path` itself.
base::Result<bool> SetLinkXattr(const std::string& path, std::string_view name,
                                std::string_view value);

}  // namespace sys
