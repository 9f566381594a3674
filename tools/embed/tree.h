// The generator's view of a source directory: a tree of nodes read from
// disk, with each file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filestore/records.h"

namespace embed {

// The mode word's directory bit and permission bits, as the records carry
// them.
using filestore::ModeDir;
using filestore::ModePerm;

// One directory or regular file of the source tree.
struct Node {
  // Last path component; for the root, the root record's name.
  std::string Name;
  // Path relative to the source directory: "." for the root, else the
  // names joined with "/" (as the manifest writes them).
  std::string Rel;
  // A file's content length; a directory's recorded size (see Walk).
  std::int64_t Size = 0;
  // ModeDir for a directory, plus the permission bits.
  std::uint32_t Mode = 0;
  // The setuid, setgid and sticky bits the entry has on disk (S_ISUID,
  // S_ISGID, S_ISVTX), which Mode leaves out.
  std::uint32_t SpecialBits = 0;
  // Unix seconds.
  std::int64_t ModTime = 0;
  bool IsDir = false;
  // A file's bytes; empty for a directory.
  std::string Content;
  // Children in byte order of their names; empty for a file.
  std::vector<Node> Children;
};

// The size recorded for a directory with `children` entries: the same for
// every file system (st_size differs between them), 64 + 32 per child.
std::int64_t DirSize(std::size_t children);

// Reads the tree below `source` (a directory) into memory. The root node is
// named `rootName`. Only directories and regular files are accepted, found
// with lstat (symbolic links are not followed). Modes keep the permission
// bits only. ModTime is `epoch` when given, else each entry's st_mtime.
// On failure returns an Error naming the first offending path (as reached
// from `source`): "source: <path>: not a directory";
// "unsupported file type: <path>: <kind> (...)" for a symbolic link,
// socket, FIFO or device node; or, for what cannot be read (the source
// included), base::SysError's "<op> <path>: <reason>".
base::Result<Node> Walk(const std::string& source, std::string_view rootName,
                             std::optional<std::int64_t> epoch);

// Parses a SOURCE_DATE_EPOCH value: a non-empty run of decimal digits that
// fits in 64 bits. Otherwise an Error "SOURCE_DATE_EPOCH: <value>: not a
// decimal integer".
base::Result<std::int64_t> ParseEpoch(std::string_view value);

}  // namespace embed
