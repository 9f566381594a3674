// The generator's view of a source directory: a tree of nodes read from
// disk, with each file's bytes and each symbolic link's target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "tools/embed/refusals.h"

namespace embed {

// The mode word's directory and link bits and permission bits, as the
// records carry them.
using records::ModeDir;
using records::ModePerm;
using records::ModeSymlink;

// One directory, regular file or symbolic link of the source tree.
struct Node {
  // Last path component; for the root, the root record's name.
  std::string Name;
  // Path relative to the source directory: "." for the root, else the
  // names joined with "/" (as the manifest writes them).
  std::string Rel;
  // A file's content length; a directory's recorded size (see WalkTree); a
  // link's target length.
  std::int64_t Size = 0;
  // ModeDir for a directory, ModeSymlink for a link (always with 0777),
  // plus the permission bits.
  std::uint32_t Mode = 0;
  // The setuid, setgid and sticky bits the entry has on disk (S_ISUID,
  // S_ISGID, S_ISVTX), which Mode leaves out.
  std::uint32_t SpecialBits = 0;
  // Unix seconds.
  std::int64_t ModTime = 0;
  bool IsDir = false;
  // A file's bytes, for a tree made in memory; empty for a directory or a
  // link, and for a file WalkTree found, whose bytes stay on disk until they
  // are encoded (see Source and ReadBytes).
  std::string Content;
  // A file WalkTree found: its path as reached from the source directory
  // (a file carried in place of a link: its real path), read only when the
  // file is encoded. Empty for a file whose bytes are Content, and for
  // anything but a file.
  std::string Source;
  // A link's target, exactly as readlink gives it; empty for anything else.
  std::string Target;
  // For a file that is a later name of a file met before it in writing
  // order (the same device and inode: a hard link): the Rel of the first
  // name, which alone carries the content. Empty for anything else.
  std::string HardLink;
  // Its extended attributes (name, value) that the payload carries
  // (sys::JudgeXattr under the rules of the system the tree was read on),
  // in byte order of their names; none for the root and a later name.
  std::vector<std::pair<std::string, std::string>> Xattrs;
  // The names of the attributes it has that the payload does not carry.
  std::vector<std::string> DroppedXattrs;
  // For a file or directory carried in place of a link that leads out of
  // the tree (WalkOptions::CopyOutsideLinks): the real path of what the
  // link led to. Empty for anything else, what is below it included.
  std::string CarriedFrom;
  // Children in byte order of their names; empty for a file or a link.
  std::vector<Node> Children;

  bool IsLink() const { return (Mode & ModeSymlink) != 0; }
  bool IsHardLink() const { return !HardLink.empty(); }
  // Whether the record carries content of its own: a regular file that is
  // not a later name of another.
  bool HasContent() const { return !IsDir && !IsLink() && !IsHardLink(); }
};

// The most directories a tree may have, one inside another, below its
// root: real bundles are far shallower, and a tree within it is written
// by the launcher within macOS's default limit of 256 open files.
inline constexpr int kMaxDirDepth = 128;

// The size recorded for a directory with `children` entries: the same for
// every file system (st_size differs between them), 64 + 32 per child.
std::int64_t DirSize(std::size_t children);

// How WalkTree reads a tree.
struct WalkOptions {
  // Every ModTime, when given; else each entry's own st_mtime.
  std::optional<std::int64_t> Epoch = std::nullopt;
  // Carry, in place of a link that leads out of the tree, what it leads to
  // (see WalkTree).
  bool CopyOutsideLinks = false;
};

// A tree as read from disk, and what is wrong with it.
struct WalkedTree {
  Node Root;
  // Every fault found, in the order found; the tree is to be refused
  // unless this is empty (and Root then holds what could be read).
  Refusals Refused;
};

// Reads the tree below `source` (a directory): names, kinds, modes, times
// and sizes, not the files' bytes, which stay on disk (Node::Source) until
// ReadBytes reads them; each file is opened once here, so that one that
// cannot be read refuses the tree. The root node is named `rootName`.
// Directories, regular files and symbolic links are accepted, found with
// lstat: a link is recorded as a link with its target text. Modes keep the
// permission bits only (a link's are always 0777).
//
// Every link must lead to a directory or file of the tree when resolved
// against the tree read, from where it stands, as the file system would
// resolve it (base::WalkLinks): "." stays, ".." climbs, a link met on the
// way is followed from its own directory, at most base::kMaxLinkHops links
// in all. The links are checked in the order the launcher writes them
// (depth-first, siblings in byte order).
//
// With CopyOutsideLinks, a link whose target is absolute or leads out of
// the tree is replaced by what it leads to on disk (stat, following every
// link): a file's bytes and mode, or a directory with everything below it,
// under the link's name and with CarriedFrom set. Below a carried directory
// links obey the same rules, that directory standing for the tree: one
// that stays inside it stays a link, one that leads out of it is carried.
// A link that leads out only through another link that is carried is
// checked again once that one is: it stays a link when it then leads into
// the tree. Carried entries are read as the others are (kinds, depth,
// files that cannot be read).
//
// Regular files that share a device and inode are one file under several
// names (hard links): every name after the first, in writing order, gets
// the first's Rel as its HardLink. What counts is the real file a name
// stands for, a carried one included (its device and inode are those of
// what the link leads to): a carried file may thus be a later name of a
// file of the tree, of another carried one, or the first name of a later
// file of the tree; only names the tree (with what it carries) holds count.
//
// Every entry but the root and a later name gets its extended attributes,
// read without following a link (sys::ReadXattrs; for a carried entry,
// those of the real file or directory it stands for), those the payload
// carries in Xattrs, the names of the others in DroppedXattrs; a file
// system that takes none gives none. What cannot be read is refused as
// base::SysError's "<op> <path>: <reason>".
//
// Fails only when `source` cannot be read as a directory:
// "source: <path>: not a directory", or base::SysError's "stat <path>:
// <reason>". Everything else wrong is in Refused, each naming the path as
// reached from `source` (through the carried links; a carried file that
// cannot be read by its real path):
//   "unsupported file type: <path>: <kind> (...)" for a socket, FIFO or
//     device node;
//   "tree too deep: <path>: more than 128 directories below the root" for
//     a directory below kMaxDirDepth others (which is not opened);
//   base::SysError's "<op> <path>: <reason>" for what cannot be read;
//   "symbolic link <path>: target "<target>" <why>", <why> one of
//     is absolute
//     leads outside the tree
//     is not in the tree
//     is not in the tree (a cycle of links, or more than 32 in a row)
//   and, for a link to carry,
//     leads nowhere (<reason>)
//     leads to a FIFO, which cannot be carried (only a directory or a
//       regular file can)   (a socket, ...)
//     leads to a directory that holds the link (a cycle)
//   (the last when the directory is, or holds, one of those the link
//   stands in, up to `source`).
// A link that resolves into a directory whose entries could not be read is
// not refused for it: that directory is.
base::Result<WalkedTree> WalkTree(const std::string& source, std::string_view rootName,
                                  const WalkOptions& options);

// WalkTree without carrying links, ModTime `epoch` when given: the tree,
// or its first refusal as the error.
base::Result<Node> Walk(const std::string& source, std::string_view rootName,
                        std::optional<std::int64_t> epoch);

// The bytes of the file node `file`: its Content when it has no Source,
// else the file at Source, read now. The file is opened without following
// a link and must still be a regular file: otherwise the error is Walk's
// "unsupported file type: <path>: <kind> (...)", and what cannot be opened
// or read gives base::SysError's "<op> <path>: <reason>". Its length may
// differ from the Size Walk recorded, if the file changed since.
base::Result<std::string> ReadBytes(const Node& file);

// Receives the next block of a file's bytes; the bytes are valid only
// during the call. An error stops the reading and is returned as it is.
using BlockSink = std::function<base::Status(std::span<const std::uint8_t> block)>;

// Hands the bytes of the file node `file` to `take`, in order, in blocks of
// `block` bytes (at least 1), the last shorter: its Content when it has no
// Source, else the file at Source, opened once (as ReadBytes opens it, with
// its errors) and read a block at a time into a buffer of at most `block`
// bytes, so that no more than one block is held, whatever the file's size.
// An empty file gives one empty block. Returns the number of bytes handed
// out. The length is the file's when it is opened (which may differ from
// the Size Walk recorded, as with ReadBytes); a file that then grows or
// shrinks before its end is read fails with "read <path>: the file changed
// size while it was read (<n> bytes when opened)", and `take` may have had
// some of its blocks.
base::Result<std::int64_t> ReadBlocks(const Node& file, std::size_t block,
                                      const BlockSink& take);

// A file node's bytes opened for reading by blocks of a fixed size, in any
// order and from any number of threads at once: its Content when it has no
// Source, else the file at Source, opened once (as ReadBytes opens it, with
// its errors) and read through that one descriptor, which the object owns
// and closes when destroyed. The length is the file's when it is opened; a
// file that grows or shrinks before it is all read is refused with
// ReadBlocks' error "read <path>: the file changed size while it was read
// (<n> bytes when opened)".
class BlockFile {
 public:
  // Opens `file` for blocks of `block` bytes (at least 1). On failure the
  // error is ReadBlocks' for a file that cannot be opened, and nothing is
  // held. `file` must outlive the object.
  static base::Result<std::unique_ptr<BlockFile>> Open(const Node& file, std::size_t block);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // The length when opened.
  std::uint64_t Size() const { return size_; }
  // The number of blocks: at least 1, an empty file being one empty block.
  std::size_t Blocks() const;
  // The length of block `k` (< Blocks()): `block` bytes but for the last.
  std::size_t BlockLength(std::size_t k) const;

  // Reads block `k` (< Blocks()) into `into`, which has BlockLength(k)
  // bytes. Fails with "read <path>: <reason>", or the changed-size error
  // when the file now ends before the block does; `into` then holds
  // nothing to rely on.
  base::Status Read(std::size_t k, std::span<std::uint8_t> into) const;

  // Once every block has been read: fails with the changed-size error when
  // the file now holds more than it did when opened ("read <path>:
  // <reason>" when that cannot be found out). Always succeeds for Content.
  base::Status CheckEnd() const;

 private:
  BlockFile(const Node& file, std::size_t block, int fd, std::uint64_t size)
      : file_(file), block_(block), fd_(fd), size_(size) {}
  base::Error Changed() const;
  // Reads up to into.size() bytes at `at`, as many as there are.
  base::Result<std::size_t> ReadAt(std::span<std::uint8_t> into, std::uint64_t at) const;

  const Node& file_;
  const std::size_t block_;
  const int fd_;  // -1 for Content
  const std::uint64_t size_;
};

// The node that `path` (relative, "/"-separated) names below `root`,
// resolved as a link's target is (base::WalkLinks): every link on the way,
// the last component's too, followed inside the tree. Null when it names
// nothing there (or only by leaving the tree, or through too many links).
const Node* Resolve(const Node& root, std::string_view path);

// Parses a SOURCE_DATE_EPOCH value: a non-empty run of decimal digits that
// fits in 64 bits. Otherwise an Error "SOURCE_DATE_EPOCH: <value>: not a
// decimal integer".
base::Result<std::int64_t> ParseEpoch(std::string_view value);

}  // namespace embed
