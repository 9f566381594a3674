#include "system/xattrs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/disk_util.h"

namespace sys {
namespace {

// Which names are carried, under Linux's rules and macOS's: the system's
// security tags under neither, on Linux the user. namespace alone.
TEST(XattrRulesTest, TheSystemsTagsAndOnLinuxEveryNamespaceButUsersAreLeftOut) {
  using V = XattrVerdict;
  const struct {
    const char* name;
    V linux;
    V darwin;
  } cases[] = {
      {"user.note", V::kCarried, V::kCarried},
      {"user.", V::kCarried, V::kCarried},
      {"com.apple.quarantine", V::kSystemTag, V::kSystemTag},
      {"com.apple.provenance", V::kSystemTag, V::kSystemTag},
      {"com.apple.macl", V::kSystemTag, V::kSystemTag},
      {"com.apple.quarantine2", V::kNotUser, V::kCarried},
      {"com.apple.FinderInfo", V::kNotUser, V::kCarried},
      {"com.apple.ResourceFork", V::kNotUser, V::kCarried},
      {"security.selinux", V::kNotUser, V::kCarried},
      {"trusted.x", V::kNotUser, V::kCarried},
      {"system.posix_acl_access", V::kNotUser, V::kCarried},
      {"users.x", V::kNotUser, V::kCarried},
      {"User.x", V::kNotUser, V::kCarried},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JudgeXattr(c.name, XattrRules::kLinux), c.linux) << c.name;
    EXPECT_EQ(JudgeXattr(c.name, XattrRules::kDarwin), c.darwin) << c.name;
  }
#if defined(__linux__)
  EXPECT_EQ(HostXattrRules(), XattrRules::kLinux);
#else
  EXPECT_EQ(HostXattrRules(), XattrRules::kDarwin);
#endif
}

// One line per attribute, "name=size:value" or "name=size".
template <typename List>
std::string Lines(const List& list) {
  std::string out;
  for (const auto& x : list) {
    if constexpr (std::is_same_v<List, std::vector<Xattr>>) {
      out += x.name + "=" + std::to_string(x.value.size()) + ":" +
             (x.value.size() > 8 ? "..." : x.value) + "\n";
    } else {
      out += x.name + "=" + std::to_string(x.size) + "\n";
    }
  }
  return out;
}

// Set on a file and a directory through their descriptors, attributes of
// any bytes (a NUL, an empty value, 64 KiB) read back whole and in byte
// order of their names, a trusted. one among them, and listed with their
// sizes; a link is read as itself (it has none of its target's), and
// Linux refuses user. attributes on links. On a private tmpfs; on ramfs,
// which takes none, nothing is read and nothing set.
TEST(XattrsTest, SetReadAndListedWithoutFollowingLinks) {
  testutil::TempDir t(0755);
  const testutil::User me{::geteuid(), ::getegid()};
  const std::string fs = t / "fs";
  testutil::makeDir(fs);
  const std::string got = testutil::runAs(me, 022, [&]() -> std::string {
    std::string out;
    const std::string file = fs + "/f", dir = fs + "/d", link = fs + "/l";
    std::ofstream(file) << "content";
    ::mkdir(dir.c_str(), 0755);
    ::symlink("f", link.c_str());
    const int f = ::open(file.c_str(), O_RDONLY);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string big(64 << 10, '\xab');
    const std::pair<const char*, std::string> values[] = {
        {"user.z", std::string("\0\x01\xff", 3)}, {"user.empty", ""}, {"user.big", big}};
    for (const auto& [name, value] : values) {
      base::Result<bool> set = SetXattrFd(f, file, name, value);
      out += set.ok() ? (set.value ? "" : "not supported\n") : set.err->Text() + "\n";
    }
#if defined(__linux__)
    if (::geteuid() == 0) ::setxattr(file.c_str(), "trusted.t", "t", 1, 0);
#endif
    base::Result<bool> onDir = SetXattrFd(d, dir, "user.d", "1");
    base::Result<bool> onLink = SetLinkXattr(link, "user.l", "1");
    out += "dir " + std::string(onDir.ok() ? (onDir.value ? "set" : "not supported") : onDir.err->Text()) + "\n";
    out += "link " + std::string(onLink.ok() ? (onLink.value ? "set" : "not supported") : onLink.err->Text()) + "\n";
    for (const std::string& p : {file, dir, link, fs + "/missing"}) {
      base::Result<std::vector<Xattr>> read = ReadXattrs(p);
      base::Result<std::optional<std::vector<XattrSize>>> sizes = XattrSizes(p);
      out += "read " + p.substr(fs.size()) + "\n" + (read.ok() ? Lines(read.value) : read.err->Text() + "\n");
      out += "sizes " + (sizes.ok() ? Lines(sizes.value.value()) : sizes.err->Text() + "\n");
      if (read.ok() && !read.value.empty() && read.value[0].name == "user.big") {
        out += read.value[0].value == big ? "" : "big value differs\n";
      }
    }
    ::close(f);
    ::close(d);
    return out;
  }, [&] { return testutil::mountPrivate(fs, "tmpfs", me); });
  if (got.starts_with("skip: ")) GTEST_SKIP() << got.substr(6);
  const bool root = ::geteuid() == 0;
  const std::string trusted = root ? "trusted.t=1:t\n" : "";
  const std::string trustedSize = root ? "trusted.t=1\n" : "";
  EXPECT_EQ(got,
            "dir set\n"
            "link setxattr " + fs + "/l: user.l: " + std::strerror(EPERM) + "\n"
            "read /f\n" + trusted +
            "user.big=65536:...\nuser.empty=0:\nuser.z=3:" + std::string("\0\x01\xff", 3) + "\n"
            "sizes " + trustedSize + "user.big=65536\nuser.empty=0\nuser.z=3\n"
            "read /d\nuser.d=1:1\n"
            "sizes user.d=1\n"
            "read /l\n"
            "sizes "
            "read /missing\nlistxattr " + fs + "/missing: " + std::strerror(ENOENT) + "\n"
            "sizes listxattr " + fs + "/missing: " + std::strerror(ENOENT) + "\n");

  // A file system that takes none.
  const std::string none = testutil::runAs(me, 022, [&]() -> std::string {
    const std::string file = fs + "/f";
    std::ofstream(file) << "content";
    const int f = ::open(file.c_str(), O_RDONLY);
    base::Result<bool> set = SetXattrFd(f, file, "user.a", "1");
    ::close(f);
    base::Result<std::vector<Xattr>> read = ReadXattrs(file);
    base::Result<std::optional<std::vector<XattrSize>>> sizes = XattrSizes(file);
    return std::string(set.ok() && !set.value ? "not supported" : "set") + ", " +
           (read.ok() ? std::to_string(read.value.size()) + " read" : read.err->Text()) + ", " +
           (sizes.ok() && sizes.value ? std::to_string(sizes.value->size()) + " sizes" : "no sizes");
  }, [&] { return testutil::mountPrivate(fs, "ramfs", me); });
  if (none.starts_with("skip: ")) GTEST_SKIP() << none.substr(6);
  // ramfs lists none, and takes none.
  EXPECT_EQ(none, "not supported, 0 read, 0 sizes");
}

}  // namespace
}  // namespace sys
