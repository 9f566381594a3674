#include "tools/embed/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/link_walk.h"
#include "base/path.h"
#include "system/xattrs.h"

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

// Owns a descriptor and closes it on scope exit. A negative value means there is nothing to close,
// so the result of open can be wrapped first and tested afterwards.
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
  // Without `content` the call only proves that the file opens and is regular, and gives its
  // length; the descriptor is closed on return.
  if (content == nullptr) return std::nullopt;
  auto r = base::ReadWholeFd(fd.get(), path);
  if (r.err) return r.err;
  *content = std::move(r.value);
  return std::nullopt;
}

// The target text of the link at `path`, whose lstat size is `size` (a
// hint: the target may change between the calls).
Result<std::string> ReadLink(const std::string& path, off_t size) {
  // readlink cuts a long target short without saying so, hence one byte more than expected: only a
  // result shorter than the buffer is surely whole. With size 5 the buffer is 6; if the target has
  // grown to 9 bytes, 6 come back, the buffer doubles to 12 and the next call returns 9. A size of
  // 0 starts at one byte and grows the same way.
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

// The extended attributes of the entry at `path` into `node`: those the
// payload carries, and the names of the others.
Status ReadAttributes(const std::string& path, Node& node) {
  base::Result<std::vector<sys::Xattr>> read = sys::ReadXattrs(path);
  if (!read.ok()) return std::move(read.err);
  for (sys::Xattr& x : read.value) {
    if (sys::JudgeXattr(x.name, sys::HostXattrRules()) == sys::XattrVerdict::kCarried) {
      node.Xattrs.emplace_back(std::move(x.name), std::move(x.value));
    } else {
      node.DroppedXattrs.push_back(std::move(x.name));
    }
  }
  return std::nullopt;
}

// The tree's nodes as the link walk asks for them. A directory whose
// entries could not be read has none here, and a walk that looks into one
// is marked, so that a link into it is not refused for that: the
// directory's own refusal says why.
struct NodeTree {
  const std::set<const Node*>* unread;
  bool* intoUnread;

  // Children are in byte order of their names.
  const Node* Child(const Node* dir, std::string_view name) const {
    if (unread->contains(dir)) {
      *intoUnread = true;
      return nullptr;
    }
    auto it = std::lower_bound(
        dir->Children.begin(), dir->Children.end(), name,
        [](const Node& n, std::string_view v) { return n.Name < v; });
    return it != dir->Children.end() && it->Name == name ? &*it : nullptr;
  }
  bool IsDir(const Node* n) const { return n->IsDir; }
  bool IsLink(const Node* n) const { return n->IsLink(); }
  std::string_view Target(const Node* n) const { return n->Target; }
};

// A link still to be checked: the link, the directories from the root it
// is checked against down to the link's own, and how many directories
// hold it below the tree's root.
struct PendingLink {
  Node* link;
  std::vector<const Node*> dirs;
  int depth;
};

// What becomes of a link once it is checked.
enum class Verdict {
  kKeep,    // it stays a link (or its fault is another entry's, named there)
  kRefuse,  // the tree is refused for it
  kCarry,   // it leads out of the tree: what it leads to takes its place
  kWait,    // it leads out through another link to carry: checked again then
};

// Reads a tree from disk into nodes, gathering every refusal instead of
// stopping at the first.
class Reader {
 public:
  Reader(const std::string& source, const WalkOptions& options, Refusals& refused)
      : source_(source), options_(options), refused_(refused) {}

  // Fills `node` from the entry at `path`, which lstat (or, for what a
  // carried link leads to, stat) found as `st`, and, for a directory,
  // everything below it; `depth` directories hold it below the root. What
  // cannot be carried is refused, and reading goes on.
  void Fill(const std::string& path, const struct stat& st, Node& node, int depth);

  // Checks every link below `root` (`depth` directories below the tree's
  // root) against the tree below `root`; with CopyOutsideLinks, carries
  // what a link that leads out of it leads to, in the link's place.
  void CheckLinks(Node& root, int depth);

  // Once the tree is read and its links carried: makes every file below
  // `dir` whose device and inode a file before it in writing order has a
  // later name of that one (Node::HardLink), which then has no attributes
  // of its own. `firsts` holds the first names met so far.
  void NameHardLinks(Node& dir, std::map<std::pair<dev_t, ino_t>, std::string>& firsts) const;

 private:
  void Refuse(Error e) { refused_.push_back(std::move(e)); }
  // Reads the attributes of `node`, found at `path` `depth` directories
  // below the root (none for the root; a carried entry's at its real path).
  void FillAttributes(const std::string& path, Node& node, int depth) {
    if (depth == 0) return;
    if (Status s = ReadAttributes(node.CarriedFrom.empty() ? path : node.CarriedFrom, node)) {
      Refuse(std::move(*s));
    }
  }
  // The path of `node` as reached from the source directory.
  std::string PathOf(const Node& node) const { return source_ + "/" + node.Rel; }
  Error LinkError(const Node& link, std::string_view why) const {
    return Error("symbolic link " + PathOf(link) + ": target \"" + link.Target + "\" " +
                 std::string(why));
  }
  // What becomes of the link `p`, and for kRefuse why.
  Verdict Check(const PendingLink& p, std::string& why) const;
  // Replaces `link`, which leads out of the tree, by what it leads to.
  void Carry(Node& link, int depth);
  // Whether the directory whose real path is `real` is, or holds, one of
  // the directories `link` stands in, from the source directory down.
  bool HoldsAncestor(const std::string& real, const Node& link) const;

  const std::string& source_;
  const WalkOptions& options_;
  Refusals& refused_;
  std::set<const Node*> unread_;  // directories whose entries are not known
  std::set<const Node*> failed_;  // links whose carrying was refused
  // The device and inode of every file read.
  std::map<const Node*, std::pair<dev_t, ino_t>> files_;
};

void Reader::Fill(const std::string& path, const struct stat& st, Node& node, int depth) {
  node.ModTime = options_.Epoch ? *options_.Epoch : static_cast<std::int64_t>(st.st_mtime);
  std::uint32_t perm = static_cast<std::uint32_t>(st.st_mode) & ModePerm;
  node.SpecialBits = static_cast<std::uint32_t>(st.st_mode) & (S_ISUID | S_ISGID | S_ISVTX);
  if (S_ISREG(st.st_mode)) {
    node.IsDir = false;
    node.Mode = perm;
    node.Source = path;
    // Opened now, so that an unreadable file refuses the tree; read when it
    // is encoded.
    if (Status s = OpenContent(path, nullptr, node.Size)) return Refuse(std::move(*s));
    files_.try_emplace(&node, st.st_dev, st.st_ino);
    return FillAttributes(path, node, depth);
  }
  if (S_ISLNK(st.st_mode)) {
    // A link's own permission bits mean nothing (and differ between
    // systems): always 0777.
    node.IsDir = false;
    node.Mode = ModeSymlink | ModePerm;
    auto target = ReadLink(path, st.st_size);
    if (target.err) return Refuse(std::move(*target.err));
    node.Target = std::move(target.value);
    node.Size = static_cast<std::int64_t>(node.Target.size());
    return FillAttributes(path, node, depth);
  }
  if (!S_ISDIR(st.st_mode)) return Refuse(KindError(path, KindName(st.st_mode)));
  node.IsDir = true;
  node.Mode = ModeDir | perm;
  if (depth > kMaxDirDepth) {
    unread_.insert(&node);
    return Refuse(Error("tree too deep: " + path + ": more than " +
                        std::to_string(kMaxDirDepth) + " directories below the root"));
  }
  base::Result<std::vector<std::string>> listed = SortedNames(path);
  if (listed.err) {
    unread_.insert(&node);
    return Refuse(std::move(*listed.err));
  }
  const std::vector<std::string>& names = listed.value;
  FillAttributes(path, node, depth);
  node.Size = DirSize(names.size());
  node.Children.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    Node& child = node.Children[i];
    std::string childPath = path + "/" + names[i];
    child.Name = names[i];
    child.Rel = node.Rel == "." ? names[i] : node.Rel + "/" + names[i];
    struct stat cst;
    if (lstat(childPath.c_str(), &cst) != 0) {
      Refuse(SysError("stat", childPath, errno));
      continue;
    }
    Fill(childPath, cst, child, depth + 1);
  }
}

// Adds to `links` every link below `dir` (`dirs` running from the root
// checked against down to it, `depth` directories below the tree's root),
// depth-first in the tree's order.
void FindLinks(Node& dir, std::vector<const Node*>& dirs, int depth,
               std::vector<PendingLink>& links) {
  for (Node& c : dir.Children) {
    if (c.IsDir) {
      dirs.push_back(&c);
      FindLinks(c, dirs, depth + 1, links);
      dirs.pop_back();
    } else if (c.IsLink()) {
      links.push_back({&c, dirs, depth + 1});
    }
  }
}

Verdict Reader::Check(const PendingLink& p, std::string& why) const {
  const Node& link = *p.link;
  const bool carry = options_.CopyOutsideLinks;
  if (link.Target.starts_with('/')) {
    why = "is absolute";
    return carry ? Verdict::kCarry : Verdict::kRefuse;
  }
  bool intoUnread = false;
  const base::LinkWalk<const Node*> walk =
      base::WalkLinks(NodeTree{&unread_, &intoUnread}, p.dirs, link.Target, true);
  if (intoUnread) return Verdict::kKeep;
  switch (walk.end) {
    case base::LinkWalkEnd::kFound:
      return Verdict::kKeep;
    case base::LinkWalkEnd::kAboveRoot:
    case base::LinkWalkEnd::kAbsoluteLink:
      why = "leads outside the tree";
      if (!carry) return Verdict::kRefuse;
      if (walk.outLink == nullptr || walk.outLink == &link) return Verdict::kCarry;
      return failed_.contains(walk.outLink) ? Verdict::kKeep : Verdict::kWait;
    case base::LinkWalkEnd::kMissing:
      why = "is not in the tree";
      return Verdict::kRefuse;
    case base::LinkWalkEnd::kTooManyLinks:
      break;
  }
  why = "is not in the tree (a cycle of links, or more than " +
        std::to_string(base::kMaxLinkHops) + " in a row)";
  return Verdict::kRefuse;
}

void Reader::CheckLinks(Node& root, int depth) {
  std::vector<PendingLink> todo;
  std::vector<const Node*> dirs{&root};
  FindLinks(root, dirs, depth, todo);
  // A link that leads out only through another one is checked again once
  // that one is carried: it may then lead into the tree.
  while (!todo.empty()) {
    std::vector<PendingLink> later;
    for (PendingLink& p : todo) {
      std::string why;
      switch (Check(p, why)) {
        case Verdict::kKeep:
          break;
        case Verdict::kRefuse:
          Refuse(LinkError(*p.link, why));
          break;
        case Verdict::kCarry:
          Carry(*p.link, p.depth);
          break;
        case Verdict::kWait:
          later.push_back(std::move(p));
          break;
      }
    }
    // Each round carries the links the others wait for; should none be
    // left to carry, the others are refused rather than checked forever.
    if (later.size() == todo.size()) {
      for (const PendingLink& p : later) Refuse(LinkError(*p.link, "leads outside the tree"));
      break;
    }
    todo = std::move(later);
  }
}

void Reader::NameHardLinks(Node& dir,
                           std::map<std::pair<dev_t, ino_t>, std::string>& firsts) const {
  for (Node& c : dir.Children) {
    if (c.IsDir) {
      NameHardLinks(c, firsts);
      continue;
    }
    const auto id = files_.find(&c);
    if (id == files_.end()) continue;  // a link, or a file that could not be read
    auto [first, fresh] = firsts.try_emplace(id->second, c.Rel);
    if (fresh) continue;
    // A later name's attributes are its file's, which its first name carries.
    c.HardLink = first->second;
    c.Xattrs.clear();
    c.DroppedXattrs.clear();
  }
}

bool Reader::HoldsAncestor(const std::string& real, const Node& link) const {
  const std::string_view rel = link.Rel;
  std::string dir = source_;
  for (std::size_t at = 0;;) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(dir.c_str(), nullptr),
                                                         &std::free);
    if (resolved) {
      const std::string_view r = resolved.get();
      if (r == real || real == "/" ||
          (r.starts_with(real) && r.size() > real.size() && r[real.size()] == '/')) {
        return true;
      }
    }
    const std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) return false;  // the rest is the link's name
    dir += '/';
    dir += rel.substr(at, slash - at);
    at = slash + 1;
  }
}

void Reader::Carry(Node& link, int depth) {
  // Through the link, as the system resolves it: what the tree would hold
  // had the link been followed.
  const std::string path = PathOf(link);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    failed_.insert(&link);
    return Refuse(LinkError(link, "leads nowhere (" + base::ErrnoText(errno) + ")"));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    failed_.insert(&link);
    const std::string_view kind = KindName(st.st_mode);
    return Refuse(LinkError(link, std::string("leads to ") +
                                      (kind.starts_with('u') ? "an " : "a ") + std::string(kind) +
                                      ", which cannot be carried (only a directory or a "
                                      "regular file can)"));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    failed_.insert(&link);
    return Refuse(LinkError(link, "leads nowhere (" + base::ErrnoText(errno) + ")"));
  }
  const std::string real = resolved.get();
  if (S_ISDIR(st.st_mode) && HoldsAncestor(real, link)) {
    failed_.insert(&link);
    return Refuse(LinkError(link, "leads to a directory that holds the link (a cycle)"));
  }
  Node carried;
  carried.Name = std::move(link.Name);
  carried.Rel = std::move(link.Rel);
  carried.CarriedFrom = real;
  link = std::move(carried);
  // A file is read at its real path, where no link stands in its last
  // component; a directory through the link, so that the paths named in
  // what is refused below it are those of the tree.
  Fill(S_ISREG(st.st_mode) ? real : path, st, link, depth);
  if (link.IsDir) CheckLinks(link, depth);
}

}  // namespace

// A size computed from the number of entries alone, so that it is the same on any file system: 64
// for an empty directory, 160 for three children.
std::int64_t DirSize(std::size_t children) {
  return 64 + 32 * static_cast<std::int64_t>(children);
}

Result<WalkedTree> WalkTree(const std::string& source, std::string_view rootName,
                            const WalkOptions& options) {
  Result<WalkedTree> r;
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
  Node& root = r.value.Root;
  root.Name = std::string(rootName);
  root.Rel.assign(1, '.');
  Reader reader(source, options, r.value.Refused);
  reader.Fill(source, st, root, 0);
  reader.CheckLinks(root, 0);
  std::map<std::pair<dev_t, ino_t>, std::string> firsts;
  reader.NameHardLinks(root, firsts);
  return r;
}

Result<Node> Walk(const std::string& source, std::string_view rootName,
                  std::optional<std::int64_t> epoch) {
  Result<WalkedTree> walked = WalkTree(source, rootName, {.Epoch = epoch});
  if (walked.err) return {{}, std::move(walked.err)};
  if (!walked.value.Refused.empty()) return {{}, std::move(walked.value.Refused.front())};
  return {std::move(walked.value.Root), std::nullopt};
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

// Passes the file's bytes to `take` block by block in order and returns their total. The first
// failure, from reading or from `take`, ends it. For a file on disk one buffer is reused, so a
// span holds its bytes only until `take` returns.
Result<std::int64_t> ReadBlocks(const Node& file, std::size_t block,
                                const BlockSink& take) {
  // A block of 0 would never advance the loop below.
  block = std::max<std::size_t>(block, 1);
  if (file.Source.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.Content.data());
    const std::size_t size = file.Content.size();
    std::size_t pos = 0;
    // The body runs at least once, so empty content still yields one empty block, in agreement
    // with BlockFile::Blocks. Ten bytes in blocks of 4 give 4, 4 and 2.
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
    // Descriptor -1 marks a file held in memory; Read and CheckEnd test for it.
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
  // Given up only once the BlockFile exists: earlier, a failed allocation would leak the
  // descriptor; without it, both objects would close it.
  fd.release();
  return {std::move(f), std::nullopt};
}

BlockFile::~BlockFile() {
  if (fd_ >= 0) close(fd_);
}

std::size_t BlockFile::Blocks() const {
  // Rounds up: 10 bytes in blocks of 4 give 9 / 4 + 1 = 3, and 8 bytes give 2. Size 0 is set apart
  // because the unsigned subtraction would wrap.
  return size_ == 0 ? 1 : static_cast<std::size_t>((size_ - 1) / block_ + 1);
}

std::size_t BlockFile::BlockLength(std::size_t k) const {
  const std::uint64_t at = static_cast<std::uint64_t>(k) * block_;
  // For 10 bytes in blocks of 4, block 2 starts at 8 and has 2 bytes; block 3 is past the end and
  // has 0. The comparison comes first so that `size_ - at` cannot wrap.
  return at >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block_, size_ - at));
}

Error BlockFile::Changed() const {
  return Error("read " + file_.Source + ": the file changed size while it was read (" +
               std::to_string(size_) + " bytes when opened)");
}

// Reads until `into` is full or the file ends, as one pread may return less than asked. A smaller
// count without an error therefore means end of file. pread leaves the descriptor's position
// alone, so blocks can be read in any order.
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

// `into` must be exactly BlockLength(k) long: the in-memory copy takes its length as given, and on
// disk a shorter read is reported as the file having shrunk.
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
  // Asks for one byte just past the size seen at opening; getting it means the file has grown,
  // which Read alone would not notice.
  Result<std::size_t> after = ReadAt({&more, 1}, size_);
  if (after.err) return std::move(after.err);
  if (after.value != 0) return Changed();
  return std::nullopt;
}

Result<std::int64_t> ParseEpoch(std::string_view value) {
  Result<std::int64_t> r;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // from_chars would accept a minus sign, so "-5" is refused here. A number too large for 64
  // signed bits passes this test but fails through `ec`.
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
  const std::set<const Node*> unread;
  bool intoUnread = false;
  base::LinkWalk<const Node*> w = base::WalkLinks(NodeTree{&unread, &intoUnread},
                                                  std::vector<const Node*>{&root}, path, true);
  return w.end == base::LinkWalkEnd::kFound ? w.node : nullptr;
}

}  // namespace embed
