// The generated C++ source: a definition of filestore::newStaticStatic that
// builds the tree's records from literals and hands the root to New.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/embed/tree.h"

namespace embed {

struct GenerateOptions {
  // Named in the banner; the source directory's base name, never a full
  // path, so that the output does not depend on where the tree lives.
  std::string SourceName;
  // Compression level, see encode.h.
  int Level = 0;
  // Threads compressing files at once; 0 means one per processor.
  unsigned Threads = 0;
};

// The generated source for the tree at `root`. Records are written in
// depth-first order, each directory before its children and children in
// their order in `root`. The root's store path is "/" + root.Name. The same
// tree and options always give the same text, byte for byte.
std::string Generate(const Node& root, const GenerateOptions& options);

// `s` as the body of an ordinary C++ string literal: printable ASCII stays,
// except '"', '\\' and '?' (no trigraphs), which are escaped like every
// other byte (as three-digit octal escapes, so a following digit never
// joins the escape).
std::string EscapeString(std::string_view s);

}  // namespace embed
