// Names as macOS's default file system sees them: UTF-8 only, and two names
// that differ only in letter case or in Unicode normalization (a precomposed
// "é" against "e" and a combining acute accent) name the same entry there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/embed/refusals.h"
#include "tools/embed/tree.h"

namespace embed {

// The key under which `name` is compared with its siblings: its canonical
// decomposition (NFD) with Unicode case folding applied, so that two names
// with equal keys cannot stand side by side on a case- and
// normalization-insensitive file system. On success the key is valid UTF-8.
// When `name` is not valid UTF-8 (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a code point past U+10FFFF) returns an
// Error "not valid UTF-8" and an empty key.
base::Result<std::string> FoldName(std::string_view name);

// Checks the names of every entry below `root` (not the root's own, which
// the launcher never writes). Paths in the errors are `source` joined with
// the entry's Rel, made printable with base::PrintableName. Returns every
// fault, a directory's own entries before what is below them, depth-first,
// siblings in byte order:
//   "invalid name: <path>: not valid UTF-8 (macOS file names are UTF-8)"
//   "name clash: <path> and <path>: the same name on macOS, which ignores
//    case and Unicode normalization" (one line; the byte-wise smaller name
//    first, an entry clashing with several named with the first of them)
// and none when every name is valid and no two siblings clash.
Refusals CheckNames(const Node& root, std::string_view source);

}  // namespace embed
