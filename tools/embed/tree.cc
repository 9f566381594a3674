#include "tools/embed/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/link_walk.h"
#include "base/path.h"

namespace embed {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::SysError;

Error KindError(const std::string& path, std::string_view kind) {
  return Error("unsupported file type: " + path + ": " + std::string(kind) +
               " (only directories, regular files and symbolic links can be embedded)");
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
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the regular file at `path` for reading; with `content`, reads it
// too; `size` gets its length as fstat gives it.
Status OpenContent(const std::string& path, std::string* content,
                   std::int64_t& size) {
  // O_NOFOLLOW and O_NONBLOCK: a path swapped for a link or FIFO after lstat
  // fails or is caught by fstat instead of blocking.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return KindError(path, KindName(st.st_mode));
  size = static_cast<std::int64_t>(st.st_size);
  if (content == nullptr) return std::nullopt;
  auto r = base::ReadWholeFd(fd.get(), path);
  if (r.err) return r.err;
  *content = std::move(r.value);
  return std::nullopt;
}

// The target text of the link at `path`, whose lstat size is `size` (a
// hint: the target may change between the calls).
Result<std::string> ReadLink(const std::string& path, off_t size) {
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 0) + 1, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {{}, SysError("readlink", path, errno)};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return {std::move(buf), std::nullopt};
    }
    buf.resize(buf.size() * 2);
  }
}

// The names in the directory at `path` but "." and "..", in byte order.
base::Result<std::vector<std::string>> SortedNames(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(opendir(path.c_str()));
  if (!d) return {{}, SysError("open directory", path, errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return {{}, SysError("read directory", path, errno)};
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), std::nullopt};
}

// Fills `node` from the entry at `path`, which lstat found as `st`, and,
// for a directory, everything below it; `depth` directories hold it below
// the root.
Status Fill(const std::string& path, const struct stat& st, Node& node,
            std::optional<std::int64_t> epoch, int depth) {
  node.ModTime = epoch ? *epoch : static_cast<std::int64_t>(st.st_mtime);
  std::uint32_t perm = static_cast<std::uint32_t>(st.st_mode) & ModePerm;
  node.SpecialBits = static_cast<std::uint32_t>(st.st_mode) & (S_ISUID | S_ISGID | S_ISVTX);
  if (S_ISREG(st.st_mode)) {
    node.IsDir = false;
    node.Mode = perm;
    // Opened now, so that an unreadable file refuses the tree at once; read
    // when it is encoded.
    if (Status s = OpenContent(path, nullptr, node.Size)) return s;
    node.Source = path;
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's own permission bits mean nothing (and differ between
    // systems): always 0777.
    node.IsDir = false;
    node.Mode = ModeSymlink | ModePerm;
    auto target = ReadLink(path, st.st_size);
    if (target.err) return target.err;
    node.Target = std::move(target.value);
    node.Size = static_cast<std::int64_t>(node.Target.size());
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return KindError(path, KindName(st.st_mode));
  if (depth > kMaxDirDepth) {
    return Error("tree too deep: " + path + ": more than " + std::to_string(kMaxDirDepth) +
                 " directories below the root");
  }
  node.IsDir = true;
  node.Mode = ModeDir | perm;

  base::Result<std::vector<std::string>> listed = SortedNames(path);
  if (listed.err) return listed.err;
  const std::vector<std::string>& names = listed.value;
  node.Size = DirSize(names.size());
  node.Children.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Node& child = node.Children[i];
    std::string childPath = path + "/" + names[i];
    child.Name = names[i];
    child.Rel = node.Rel == "." ? names[i] : node.Rel + "/" + names[i];
    struct stat cst;
    if (lstat(childPath.c_str(), &cst) != 0) return SysError("stat", childPath, errno);
    if (Status s = Fill(childPath, cst, child, epoch, depth + 1)) return s;
  }
  return std::nullopt;
}

// The tree's nodes as the link walk asks for them.
struct NodeTree {
  // Children are in byte order of their names.
  const Node* Child(const Node* dir, std::string_view name) const {
    auto it = std::lower_bound(
        dir->Children.begin(), dir->Children.end(), name,
        [](const Node& n, std::string_view v) { return n.Name < v; });
    return it != dir->Children.end() && it->Name == name ? &*it : nullptr;
  }
  bool IsDir(const Node* n) const { return n->IsDir; }
  bool IsLink(const Node* n) const { return n->IsLink(); }
  std::string_view Target(const Node* n) const { return n->Target; }
};

// Why the link `link` in the directory `dirs.back()` (`dirs` running from
// the root down to it) does not lead into the tree, or "" when it does.
std::string Refusal(const std::vector<const Node*>& dirs, const Node& link) {
  if (link.Target.starts_with('/')) return "is absolute";
  switch (base::WalkLinks(NodeTree{}, dirs, link.Target, true).end) {
    case base::LinkWalkEnd::kFound:
      return "";
    case base::LinkWalkEnd::kAboveRoot:
    case base::LinkWalkEnd::kAbsoluteLink:
      return "leads outside the tree";
    case base::LinkWalkEnd::kMissing:
      return "is not in the tree";
    case base::LinkWalkEnd::kTooManyLinks:
      break;
  }
  return "is not in the tree (a cycle of links, or more than " +
         std::to_string(base::kMaxLinkHops) + " in a row)";
}

Status CheckBelow(std::vector<const Node*>& dirs, const std::string& source) {
  for (const Node& c : dirs.back()->Children) {
    if (c.IsDir) {
      dirs.push_back(&c);
      Status s = CheckBelow(dirs, source);
      dirs.pop_back();
      if (s) return s;
      continue;
    }
    if (!c.IsLink()) continue;
    const std::string why = Refusal(dirs, c);
    if (why.empty()) continue;
    return Error("symbolic link " + source + "/" + c.Rel + ": target \"" + c.Target + "\" " +
                 why);
  }
  return std::nullopt;
}

}  // namespace

Status CheckLinks(const Node& root, const std::string& source) {
  std::vector<const Node*> dirs{&root};
  return CheckBelow(dirs, source);
}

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
  Status s = Fill(source, st, r.value, epoch, 0);
  if (!s) s = CheckLinks(r.value, source);
  if (s) {
    r.value = Node{};
    r.err = s;
  }
  return r;
}

Result<std::string> ReadBytes(const Node& file) {
  if (file.Source.empty()) return {file.Content, std::nullopt};
  Result<std::string> r;
  std::int64_t size = 0;
  if (Status s = OpenContent(file.Source, &r.value, size)) {
    r.value.clear();
    r.err = s;
  }
  return r;
}

Result<std::int64_t> ReadBlocks(const Node& file, std::size_t block,
                                const BlockSink& take) {
  block = std::max<std::size_t>(block, 1);
  if (file.Source.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.Content.data());
    const std::size_t size = file.Content.size();
    std::size_t pos = 0;
    do {
      const std::size_t n = std::min(block, size - pos);
      if (Status s = take({bytes + pos, n})) return {0, std::move(s)};
      pos += n;
    } while (pos < size);
    return {static_cast<std::int64_t>(size), std::nullopt};
  }
  Result<std::unique_ptr<BlockFile>> opened = BlockFile::Open(file, block);
  if (opened.err) return {0, std::move(opened.err)};
  const BlockFile& f = *opened.value;
  // One block's room, or the file's when it is smaller.
  std::vector<std::uint8_t> buf(f.BlockLength(0));
  for (std::size_t k = 0; k < f.Blocks(); ++k) {
    const std::span<std::uint8_t> into(buf.data(), f.BlockLength(k));
    if (Status s = f.Read(k, into)) return {0, std::move(s)};
    if (Status s = take(into)) return {0, std::move(s)};
  }
  // Nothing may follow what was there when the file was opened.
  if (Status s = f.CheckEnd()) return {0, std::move(s)};
  return {static_cast<std::int64_t>(f.Size()), std::nullopt};
}

Result<std::unique_ptr<BlockFile>> BlockFile::Open(const Node& file, std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  if (file.Source.empty()) {
    return {std::unique_ptr<BlockFile>(new BlockFile(file, block, -1, file.Content.size())),
            std::nullopt};
  }
  const std::string& path = file.Source;
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return {nullptr, SysError("open", path, errno)};
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return {nullptr, SysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {nullptr, KindError(path, KindName(st.st_mode))};
  std::unique_ptr<BlockFile> f(
      new BlockFile(file, block, fd.get(), static_cast<std::uint64_t>(st.st_size)));
  fd.release();
  return {std::move(f), std::nullopt};
}

BlockFile::~BlockFile() {
  if (fd_ >= 0) close(fd_);
}

std::size_t BlockFile::Blocks() const {
  return size_ == 0 ? 1 : static_cast<std::size_t>((size_ - 1) / block_ + 1);
}

std::size_t BlockFile::BlockLength(std::size_t k) const {
  const std::uint64_t at = static_cast<std::uint64_t>(k) * block_;
  return at >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block_, size_ - at));
}

Error BlockFile::Changed() const {
  return Error("read " + file_.Source + ": the file changed size while it was read (" +
               std::to_string(size_) + " bytes when opened)");
}

Result<std::size_t> BlockFile::ReadAt(std::span<std::uint8_t> into, std::uint64_t at) const {
  std::size_t got = 0;
  while (got < into.size()) {
    ssize_t r = pread(fd_, into.data() + got, into.size() - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, SysError("read", file_.Source, errno)};
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return {got, std::nullopt};
}

Status BlockFile::Read(std::size_t k, std::span<std::uint8_t> into) const {
  const std::uint64_t at = static_cast<std::uint64_t>(k) * block_;
  if (fd_ < 0) {
    std::copy_n(file_.Content.data() + at, into.size(), reinterpret_cast<char*>(into.data()));
    return std::nullopt;
  }
  Result<std::size_t> got = ReadAt(into, at);
  if (got.err) return std::move(got.err);
  if (got.value != into.size()) return Changed();
  return std::nullopt;
}

Status BlockFile::CheckEnd() const {
  if (fd_ < 0) return std::nullopt;
  std::uint8_t more;
  Result<std::size_t> after = ReadAt({&more, 1}, size_);
  if (after.err) return std::move(after.err);
  if (after.value != 0) return Changed();
  return std::nullopt;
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

const Node* Resolve(const Node& root, std::string_view path) {
  base::LinkWalk<const Node*> w = base::WalkLinks(NodeTree{}, std::vector<const Node*>{&root}, path, true);
  return w.end == base::LinkWalkEnd::kFound ? w.node : nullptr;
}

}  // namespace embed
