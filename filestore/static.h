// The embedded tree's records, the store built from them, and the contract
// of the generated payload function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/buffer.h"
#include "filestore/dir.h"
#include "filestore/error.h"
#include "filestore/file.h"

namespace filestore {

// One node of the carried tree. The text fields refer to storage (in the
// generated function: literals in the executable) that must outlive the
// call of New; New copies what it keeps.
struct DirFile {
  // Full path in the store: "/" + root name for the root, else the parent's
  // path + "/" + Name. No trailing "/".
  std::string_view Path;
  // Last component of Path.
  std::string_view Name;
  // A file's decoded length; for a directory, a recorded size. Never
  // compared with anything.
  std::int64_t Size = 0;
  // Mode word: ModeDir for a directory, plus the permission bits.
  FileMode Mode = 0;
  // Unix seconds.
  std::int64_t ModTime = 0;
  bool IsDir = false;
  // A file's content in the content encoding; "\n" for a directory, and
  // never read there.
  std::string_view Compressed;
  // A directory's children, in the order the build step wrote them. Not
  // owned. Empty for a file.
  std::vector<const DirFile*> Files;
};

// How the store is built and where it looks.
struct Config {
  // True: answer from the embedded tree. False: from disk below AbsPkgPath.
  bool UseStaticFiles = false;
  // Embedded mode only: look for a path missing from the tree on disk.
  bool FallbackToDisk = false;
  // The directory disk mode and the fall-back read from. Must be absolute
  // in disk mode, after expansion of $NAME and ${NAME} references.
  std::string AbsPkgPath;
};

// The built store.
class Files {
 public:
  Files() = default;
  explicit Files(std::unique_ptr<dir> d) : dir_(std::move(d)) {}

  // The entries of the directory at `path`, sorted by name. Errors of Open
  // and Readdir are returned unchanged. An empty directory gives an empty
  // list.
  Result<FileInfoList> ReadDir(std::string_view path);

  // A fresh copy of the content at `path`, owned by the caller. A directory
  // gives empty content and no error. Errors of Open and reading are
  // returned unchanged.
  Result<std::vector<std::uint8_t>> ReadFile(std::string_view path);

  // The path to hand to Open: absPkgPath + path in disk mode, else `path`.
  std::string determinePath(std::string_view path) const;

  dir& Dir() { return *dir_; }

 private:
  std::unique_ptr<dir> dir_;
};

// Builds the store.
// Embedded mode (config.UseStaticFiles): decodes every file of the tree
// rooted at `root`, depth-first in record order, and indexes every node by
// its Path (a later duplicate replaces an earlier one in the index; both
// stay in their parents' child lists). Content that does not decode is
// fatal: the decoder's text is logged and the process exits with status 1.
// Never returns an error in this mode.
// Disk mode: expands "$" references in config.AbsPkgPath (writing the
// expansion back into `config`) and returns an error if the result is not
// absolute.
// In both modes absPkgPath is the cleaned AbsPkgPath.
Result<Files> New(Config& config, const DirFile& root);

// Builds the payload's records, links the children, calls New with
// `config` and the root, and returns what New returns. Generated at build
// time from the payload directory.
Result<Files> newStaticStatic(Config& config);

}  // namespace filestore
