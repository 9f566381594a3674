// The mode manifest: values the file system cannot carry (git keeps only
// the executable bit), given path by path in a small text file kept beside
// the source directory (by default "<SOURCE_DIR>.manifest").
//
// Format, one entry per line:
//
//   # comment
//   MODE MTIME SIZE PATH
//
// Blank lines and lines whose first non-blank character is "#" are ignored.
// Fields are separated by runs of blanks (spaces or tabs):
//   MODE   octal permission bits, at most 0777 (e.g. 0777, 755), or "-" to
//          keep the mode found on disk.
//   MTIME  modification time in Unix seconds (decimal), or "-". Wins over
//          SOURCE_DATE_EPOCH and the file's own time.
//   SIZE   a directory's recorded size (decimal), or "-". Files always carry
//          their content length, so a file's SIZE must be "-".
//   PATH   the rest of the line, relative to the source directory, "/"
//          separated; "." is the source directory itself. May hold blanks
//          ("App.app/Contents/MacOS/Larkspur - Client").
// Each path may appear once and must name a directory, file or symbolic
// link of the tree. A link's MODE and SIZE must be "-": its mode is always
// 0777 and its size its target's length. Links need no line at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/embed/tree.h"

namespace embed {

struct ManifestEntry {
  std::optional<std::uint32_t> Mode;  // permission bits only
  std::optional<std::int64_t> ModTime;
  std::optional<std::int64_t> Size;
  std::string Path;
  int Line = 0;  // 1-based line number in the manifest
};

struct Manifest {
  // The manifest's file name as given, for error messages.
  std::string File;
  std::vector<ManifestEntry> Entries;
};

// Parses manifest text. `file` only names the manifest in errors. On
// failure returns an Error "manifest: <file>:<line>: <reason>" for the first
// bad line: a missing field, an invalid mode, time or size, or a path given
// twice.
base::Result<Manifest> ParseManifest(std::string_view text,
                                          std::string_view file);

// Reads and parses the manifest at `file`; an unreadable file gives
// base::ReadWholeFile's "open <file>: <reason>" or "read <file>: <reason>".
base::Result<Manifest> ReadManifest(const std::string& file);

// Applies every entry to the node with the same Rel path below `root`: a
// mode replaces the permission bits (a directory keeps its directory bit),
// a time the ModTime, a size a directory's Size. A file of several names
// (Node::HardLink) has one mode: a mode given for any of its names is
// given to all of them. Fails, changing nothing, with
// "manifest: <file>:<line>: ..." for an entry whose path is not in the
// tree, that gives a size for a file or a link, or a mode for a link, or
// a mode other than the one an earlier entry gives another name of the
// same file ("mode 0755 for "b", but line 3 gives "a", another name of the
// same file (a hard link), mode 0644").
base::Status ApplyManifest(const Manifest& manifest, Node& root);

}  // namespace embed
