#include "tools/embed/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "base/file.h"

namespace embed {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

Error KindError(const std::string& path, std::string_view kind) {
  return Error("unsupported file type: " + path + ": " + std::string(kind) +
               " (only directories and regular files can be embedded)");
}

// Why a non-directory, non-regular entry is refused.
std::string_view KindName(mode_t m) {
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISFIFO(m)) return "FIFO";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "unknown file type";
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status ReadContent(const std::string& path, std::string& content) {
  // O_NOFOLLOW and O_NONBLOCK: a path swapped for a link or FIFO after lstat
  // fails or is caught by fstat instead of blocking.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return KindError(path, KindName(st.st_mode));
  auto r = base::ReadWholeFd(fd.get(), path);
  if (r.err) return r.err;
  content = std::move(r.value);
  return std::nullopt;
}

Status Fill(const std::string& path, const struct stat& st, Node& node,
            std::optional<std::int64_t> epoch) {
  node.ModTime = epoch ? *epoch : static_cast<std::int64_t>(st.st_mtime);
  std::uint32_t perm = static_cast<std::uint32_t>(st.st_mode) & ModePerm;
  node.SpecialBits = static_cast<std::uint32_t>(st.st_mode) & (S_ISUID | S_ISGID | S_ISVTX);
  if (S_ISREG(st.st_mode)) {
    node.IsDir = false;
    node.Mode = perm;
    if (Status s = ReadContent(path, node.Content)) return s;
    node.Size = static_cast<std::int64_t>(node.Content.size());
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return KindError(path, KindName(st.st_mode));
  node.IsDir = true;
  node.Mode = ModeDir | perm;

  std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
  if (!d) return SysError("open directory", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return SysError("read directory", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order
  node.Size = DirSize(names.size());
  node.Children.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Node& child = node.Children[i];
    std::string childPath = path + "/" + names[i];
    child.Name = names[i];
    child.Rel = node.Rel == "." ? names[i] : node.Rel + "/" + names[i];
    struct stat cst;
    if (lstat(childPath.c_str(), &cst) != 0) return SysError("stat", childPath, errno);
    if (Status s = Fill(childPath, cst, child, epoch)) return s;
  }
  return std::nullopt;
}

}  // namespace

std::int64_t DirSize(std::size_t children) {
  return 64 + 32 * static_cast<std::int64_t>(children);
}

Result<Node> Walk(const std::string& source, std::string_view rootName,
                  std::optional<std::int64_t> epoch) {
  Result<Node> r;
  // The source itself may be given through a symbolic link (stat), but must
  // be a directory.
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    r.err = SysError("stat", source, errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.err = Error("source: " + source + ": not a directory");
    return r;
  }
  r.value.Name = std::string(rootName);
  r.value.Rel.assign(1, '.');
  if (Status s = Fill(source, st, r.value, epoch)) {
    r.value = Node{};
    r.err = s;
  }
  return r;
}

Result<std::int64_t> ParseEpoch(std::string_view value) {
  Result<std::int64_t> r;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  bool digits = !value.empty() &&
                std::all_of(value.begin(), value.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || ec != std::errc() || end != value.data() + value.size()) {
    r.err = Error("SOURCE_DATE_EPOCH: " + std::string(value) +
                  ": not a decimal integer");
    return r;
  }
  r.value = v;
  return r;
}

}  // namespace embed
