// The store's state and the lookup beneath every read: Open.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "filestore/arena.h"
#include "filestore/file.h"

namespace filestore {

struct dir {
  bool useStaticFiles = false;
  bool fallbackToDisk = false;
  std::string absPkgPath;  // lexically cleaned
  // Path to node, exact text, no cleaning. Not owning.
  std::unordered_map<std::string, file*> files;
  // Owns every node, in the order they were made.
  std::vector<std::unique_ptr<file>> nodes;
  // Holds the decoded content of the files whose `shared` points into it.
  Arena arena;
  // For a store that holds no content: the size of the pieces its files
  // are decoded in when written (HoldLimits::piece).
  std::size_t piece = 0;

  // Returns a new handle on the node at `name`.
  // Embedded mode: `name` must match a node's path exactly; otherwise the
  // error "file does not exist" (kind kNotExist), unless fallbackToDisk is
  // set, in which case the name is looked for on disk as below. A file of
  // a store that holds no content is decoded for the handle (the
  // decoder's error, should its text no longer decode).
  // Disk: `name` is cleaned as a rooted path and opened below absPkgPath
  // (a leading absPkgPath, ending at a component boundary, is taken off
  // first), so no name can reach outside absPkgPath. The file system's
  // error is returned as base::SysError makes it: the operation and the
  // path in its text, kind kNotExist for a missing file.
  // Safe to call from several threads at once; nothing here changes.
  Result<std::unique_ptr<Handle>> Open(std::string_view name);
};

// Opens `path` on the host file system for reading. The handle lists a
// directory with Readdir and reads a file with Read. On failure the error
// is base::SysError's for "open" and `path`.
Result<std::unique_ptr<Handle>> OpenOnDisk(const std::string& path);

}  // namespace filestore
