// Extended attributes (xattrs.h): which names a payload carries, and
// reading, listing and setting them through the system's calls
// (xattr_calls.h).

#include "system/xattrs.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "system/xattr_calls.h"

namespace sys {
namespace {

using base::Result;
using base::SysError;

// ENODATA is Linux's name for macOS's ENOATTR: no such attribute.
#if defined(ENOATTR)
constexpr int kNoAttr = ENOATTR;
#else
constexpr int kNoAttr = ENODATA;
#endif

// Both are tested because the two are one number on Linux but can differ on other systems.
bool NotSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The names of the attributes of `path`, sorted; nullopt where the file
// system takes none.
Result<std::optional<std::vector<std::string>>> Names(const std::string& path) {
  std::string buf;
  // The size is asked in one call and the names read in another, and the list can change between
  // them; ERANGE alone starts another round.
  for (;;) {
    const ssize_t size = xattr_calls::List(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (NotSupported(errno)) return {std::nullopt, std::nullopt};
      return {{}, SysError("listxattr", path, errno)};
    }
    buf.resize(static_cast<std::size_t>(size));
    // With a size of 0 the call would only report a size again and fill nothing, so an empty list
    // is settled without it.
    const ssize_t got = size == 0 ? 0 : xattr_calls::List(path.c_str(), buf.data(), buf.size());
    if (got >= 0) {
      // Names may have gone since the size was asked; the buffer is cut to what was really read.
      buf.resize(static_cast<std::size_t>(got));
      break;
    }
    // More names came since the size was asked: ask again.
    if (errno != ERANGE) return {{}, SysError("listxattr", path, errno)};
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < buf.size();) {
    // Without a last NUL, find gives npos, and npos + 1 would wrap to 0 and start the walk over;
    // min ends it at the buffer's end instead. For "a\0bc\0" the rounds take [0, 1) and [2, 4),
    // then stop at 5.
    const std::size_t end = std::min(buf.find('\0', at), buf.size());
    if (end > at) names.emplace_back(buf, at, end - at);
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), std::nullopt};
}

// The size of the value of `name` on `path`, and with `value` the value;
// false when the attribute went away meanwhile.
Result<bool> Value(const std::string& path, const std::string& name, std::size_t& size,
                   std::string* value) {
  for (;;) {
    const ssize_t n = xattr_calls::Get(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == kNoAttr) return {false, std::nullopt};
      return {false, SysError("getxattr", path + ": " + name, errno)};
    }
    size = static_cast<std::size_t>(n);
    // A caller wanting only the size is done after one call, with no buffer filled.
    if (value == nullptr) return {true, std::nullopt};
    value->resize(size);
    const ssize_t got =
        n == 0 ? 0 : xattr_calls::Get(path.c_str(), name.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<std::size_t>(got));
      // The value may have shrunk between the two calls, so the size reported is that of the bytes
      // read, not the one first asked.
      size = value->size();
      return {true, std::nullopt};
    }
    // The attribute can also be removed between the size call and this read.
    if (errno == kNoAttr) return {false, std::nullopt};
    // The value grew since its size was asked: ask again.
    if (errno != ERANGE) return {false, SysError("getxattr", path + ": " + name, errno)};
  }
}

// Turns the return code of a set call into a Result. `rc` comes from a call made in the caller's
// argument list, and errno must still be that call's here: nothing that could change it may come
// between.
Result<bool> Set(int rc, const std::string& path, std::string_view name) {
  if (rc == 0) return {true, std::nullopt};
  if (NotSupported(errno)) return {false, std::nullopt};
  return {false, SysError("setxattr", path + ": " + std::string(name), errno)};
}

}  // namespace

XattrRules HostXattrRules() {
#if defined(__linux__)
  return XattrRules::kLinux;
#else
  return XattrRules::kDarwin;
#endif
}

XattrVerdict JudgeXattr(std::string_view name, XattrRules rules) {
  // The tags are compared whole and before the namespace, so under kLinux "com.apple.macl" is
  // kSystemTag rather than kNotUser, while "com.apple.quarantine2" is no tag.
  for (std::string_view tag : {"com.apple.quarantine", "com.apple.provenance", "com.apple.macl"}) {
    if (name == tag) return XattrVerdict::kSystemTag;
  }
  // The dot is part of the prefix: "users.x" is kNotUser, "user." alone is carried.
  if (rules == XattrRules::kLinux && !name.starts_with("user.")) return XattrVerdict::kNotUser;
  return XattrVerdict::kCarried;
}

Result<std::vector<Xattr>> ReadXattrs(const std::string& path) {
  Result<std::optional<std::vector<std::string>>> names = Names(path);
  if (!names.ok()) return {{}, std::move(names.err)};
  std::vector<Xattr> out;
  // No support and no attributes look the same to this caller: an empty list. XattrSizes keeps
  // them apart.
  if (!names.value) return {std::move(out), std::nullopt};
  for (std::string& name : *names.value) {
    Xattr x{std::move(name), {}};
    std::size_t size = 0;
    // `name` has been moved from by now, so the lookup goes by x.name.
    Result<bool> there = Value(path, x.name, size, &x.value);
    if (!there.ok()) return {{}, std::move(there.err)};
    if (there.value) out.push_back(std::move(x));
  }
  return {std::move(out), std::nullopt};
}

Result<std::optional<std::vector<XattrSize>>> XattrSizes(const std::string& path) {
  Result<std::optional<std::vector<std::string>>> names = Names(path);
  if (!names.ok()) return {std::nullopt, std::move(names.err)};
  // An empty optional, unlike the empty vector returned for an entry that has no attributes.
  if (!names.value) return {std::nullopt, std::nullopt};
  std::vector<XattrSize> out;
  for (std::string& name : *names.value) {
    XattrSize x{std::move(name), 0};
    Result<bool> there = Value(path, x.name, x.size, nullptr);
    if (!there.ok()) return {std::nullopt, std::move(there.err)};
    if (there.value) out.push_back(std::move(x));
  }
  return {std::move(out), std::nullopt};
}

Result<bool> SetXattrFd(int fd, const std::string& path, std::string_view name,
                        std::string_view value) {
  // A string_view need not end in a NUL, which the system call expects of a name; the value goes
  // with its size and needs no copy.
  const std::string n(name);
  return Set(xattr_calls::SetFd(fd, n.c_str(), value.data(), value.size()), path, name);
}

Result<bool> SetLinkXattr(const std::string& path, std::string_view name, std::string_view value) {
  const std::string n(name);
  // Here `path` picks the entry to change, where SetXattrFd uses it for messages alone.
  return Set(xattr_calls::SetLink(path.c_str(), n.c_str(), value.data(), value.size()), path, name);
}

}  // namespace sys
