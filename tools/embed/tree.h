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
#include <vector>

#include "base/error.h"
#include "records/records.h"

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
  // A file's content length; a directory's recorded size (see Walk); a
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
  // link, and for a file Walk found, whose bytes stay on disk until they
  // are encoded (see Source and ReadBytes).
  std::string Content;
  // A file Walk found: its path as reached from the source directory, read
  // only when the file is encoded. Empty for a file whose bytes are
  // Content, and for anything but a file.
  std::string Source;
  // A link's target, exactly as readlink gives it; empty for anything else.
  std::string Target;
  // Children in byte order of their names; empty for a file or a link.
  std::vector<Node> Children;

  bool IsLink() const { return (Mode & ModeSymlink) != 0; }
};

// The most directories a tree may have, one inside another, below its
// root: real bundles are far shallower, and a tree within it is written
// by the launcher within macOS's default limit of 256 open files.
inline constexpr int kMaxDirDepth = 128;

// The size recorded for a directory with `children` entries: the same for
// every file system (st_size differs between them), 64 + 32 per child.
std::int64_t DirSize(std::size_t children);

// Reads the tree below `source` (a directory): names, kinds, modes, times
// and sizes, not the files' bytes, which stay on disk (Node::Source) until
// ReadBytes reads them; each file is opened once here, so that one that
// cannot be read refuses the tree at once. The root node is named
// `rootName`. Directories, regular files and symbolic links are
// accepted, found with lstat: a link is never followed, it is recorded as a
// link with its target text. Modes keep the permission bits only (a link's
// are always 0777). ModTime is `epoch` when given, else each entry's
// st_mtime.
// Every link must lead to a directory or file of the tree when resolved
// from where it stands, as the file system would resolve it, through other
// links of the tree too (see CheckLinks).
// On failure returns an Error naming the first offending path (as reached
// from `source`): "source: <path>: not a directory";
// "tree too deep: <path>: more than 128 directories below the root" for
// the first directory below kMaxDirDepth others (which is not opened);
// "unsupported file type: <path>: <kind> (...)" for a socket, FIFO or
// device node; CheckLinks' error for a link; or, for what cannot be read
// (the source included), base::SysError's "<op> <path>: <reason>".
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

// Checks every symbolic link below `root`, in the order the launcher writes
// them (depth-first, siblings in byte order), resolving its target against
// the tree in memory, component by component from the link's directory, as
// the file system would (base::WalkLinks): "." stays, ".." climbs, a link
// met on the way is followed from its own directory, at most
// base::kMaxLinkHops links in all.
// Succeeds when every link ends at a directory or file of the tree without
// ever climbing above the root. Otherwise returns an Error for the first
// link that does not, `source` + "/" + its Rel naming it:
//   symbolic link <path>: target "<target>" is absolute
//   symbolic link <path>: target "<target>" leads outside the tree
//   symbolic link <path>: target "<target>" is not in the tree
//   symbolic link <path>: target "<target>" is not in the tree (a cycle of
//   links, or more than 32 in a row)
// (the last on one line).
base::Status CheckLinks(const Node& root, const std::string& source);

// The node that `path` (relative, "/"-separated) names below `root`,
// resolved as CheckLinks resolves a link's target: every link on the way,
// the last component's too, followed inside the tree. Null when it names
// nothing there (or only by leaving the tree, or through too many links).
const Node* Resolve(const Node& root, std::string_view path);

// Parses a SOURCE_DATE_EPOCH value: a non-empty run of decimal digits that
// fits in 64 bits. Otherwise an Error "SOURCE_DATE_EPOCH: <value>: not a
// decimal integer".
base::Result<std::int64_t> ParseEpoch(std::string_view value);

}  // namespace embed
