// What a launcher built from a tree would carry: listed the way `tar -tv`
// lists an archive, or described record by record in JSON for programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "tools/embed/encode.h"
#include "tools/embed/generate.h"
#include "tools/embed/launch.h"
#include "tools/embed/parts.h"
#include "tools/embed/tree.h"

namespace embed {

// The listing of the tree at `root`: one line per entry, in the order the
// store builds its nodes and the launcher writes them (depth-first, each
// directory before its children, siblings in byte order of their names),
// then one line of totals:
//
//   drwxr-xr-x    192      - App.app
//   -rw-------  70000   1425 App.app/Contents/Resources/data.bin
//   ...
//   15 entries (6 directories, 9 files), 70466 bytes, 2381 encoded characters
//
// Columns, right-aligned to the widest value: the permission bits as ls
// writes them, "d" first for a directory, "l" for a symbolic link, "h" for
// a later name of a file (a hard link, as tar lists one); the
// recorded size (a file's length, a directory's 64 + 32 per child or what
// the manifest says, a link's target length); the length of the file's
// encoded text at compression level `level` ("-" for a directory, a
// link or a later name, which have none); the path relative to the tree
// ("." for the tree itself), and for a link " -> " and its target, for a
// later name " link to " and its first name's path, both as
// base::ListingPath writes them. In a tree where some entry has extended
// attributes, a column between the encoded size and the path gives how
// many each entry has. The totals count every entry (hard links
// and links apart from files, "..., 2 hard links, 3 links)", only when
// there are any), and
// add up the files' lengths and encoded characters, a file's text being
// what Generate makes with blocks of `maxBlock` bytes. Files are read
// (ReadBlocks) and encoded on `threads` threads (0: one per processor the
// process may use), one block per thread at a time; the text does not
// depend on it. A file that cannot be read gives ReadBlocks' error (the
// first in listing order) instead.
//
// Launch settings other than the default add the line LaunchLine writes
// ("launch exec, executable run, clean") after the totals. With `key`, one
// more line ends the listing: "cache key " and the tree's CacheKey (64 hex
// digits), from the bytes read.
base::Result<std::string> List(const Node& root, int level, unsigned threads,
                               std::size_t maxBlock = kDefaultMaxBlock, bool key = false,
                               const Launch& launch = {});

// The version ListJson writes as "format": raised when a field changes
// meaning or goes away, never for a field added.
inline constexpr int kListingFormat = 1;

// What ListJson describes besides the records: the options the output
// would be made with.
struct ListOptions {
  // Compression level, threads and block, as for List.
  int Level = kDefaultLevel;
  unsigned Threads = 0;
  std::size_t MaxBlock = kDefaultMaxBlock;
  // Parts asked for (kAutoParts: AutoParts of the files' lengths read), and
  // the longest literal.
  int Parts = kAutoParts;
  std::size_t MaxLiteral = kDefaultMaxLiteral;
  // --cache: the tree's key is worked out and described, with the
  // launcher's name when there is one.
  bool Cache = false;
  std::optional<std::string> CacheName = std::nullopt;
  // The launch settings, described when they are not the default.
  embed::Launch Launch = {};
};

// The description of every record the output would carry for the tree at
// `root`, as a JSON text of one object ending in a line break, in the layout
// doc/payload_format.md gives ("The listing in JSON"): the format's
// version, the payload-wide settings (root name, records::kPieceBytes,
// block, level, parts, longest literal, the launch settings, and with
// options.Cache the cache identity), one object per record in List's order (path, name, kind,
// permission bits, time, size; a file's encoded length and member index,
// exactly as Generate would write them; a link's target; a later name's
// first name; the names and value sizes of its extended attributes, when
// it has any), and the totals
// List ends with. Made by the same measurement as List, from the same
// tree: the records, lengths, member index and key are those Generate
// gives for it. The same errors as List.
base::Result<std::string> ListJson(const Node& root, const ListOptions& options);

}  // namespace embed
