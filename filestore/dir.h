// The store's state and the lookup beneath every read: Open.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "filestore/file.h"
#include "system/arena.h"

namespace filestore {

struct dir {
  bool useStaticFiles = false;
  bool fallbackToDisk = false;
  // Whether any embedded node is a symbolic link; without one, every
  // lookup is the exact match of a path alone.
  bool hasLinks = false;
  std::string absPkgPath;  // lexically cleaned
  // Path to node, exact text, no cleaning. Not owning.
  std::unordered_map<std::string, file*> files;
  // Owns every node, in the order they were made.
  std::vector<std::unique_ptr<file>> nodes;
  // Holds the decoded content of the files whose `shared` points into it.
  sys::Arena arena;

  // Returns a new handle on the node at `name`.
  // Embedded mode: `name` must match a node's path exactly; otherwise the
  // error "file does not exist" (kind kNotExist), unless fallbackToDisk is
  // set, in which case the name is looked for on disk as below.
  // Symbolic links are resolved as the disk would resolve them: a name
  // that is a link, or that passes through links, opens the directory or
  // file it leads to (its name, in Name and Stat, the last component of
  // `name`). Such a name is walked component by component from the root
  // node (its first component) as base::WalkLinks walks it, "" and "."
  // staying, ".." climbing (never above the root), each link followed from
  // its own directory, at most base::kMaxLinkHops in all; more give the
  // error "too many levels of symbolic links" (kind kOther), whatever
  // fallbackToDisk says. A link that leads nowhere in the tree is a missing
  // name, as above. A name that meets no link is only ever matched exactly.
  // Disk: `name` is cleaned as a rooted path and opened below absPkgPath
  // (a leading absPkgPath, ending at a component boundary, is taken off
  // first), so no name can reach outside absPkgPath. The file system's
  // error is returned as base::SysError makes it: the operation and the
  // path in its text, kind kNotExist for a missing file.
  // Safe to call from several threads at once; nothing here changes.
  Result<std::unique_ptr<Handle>> Open(std::string_view name);

  // The target text of the symbolic link at `name`, whose directories are
  // resolved as Open resolves them but whose last component is not
  // followed. Embedded mode: "file does not exist" (kind kNotExist) for a
  // missing name (unless fallbackToDisk, then as on disk), "not a symbolic
  // link" (kind kOther) for a directory or file, Open's error for too many
  // links. Disk: `name` as Open takes it, readlink's error as
  // base::SysError makes it ("readlink <path>: Invalid argument" for
  // what is not a link).
  Result<std::string> Readlink(std::string_view name);

  // Embedded mode: the node at `name` by the walk Open describes (the last
  // component followed when `followLast`), and whether a link was followed
  // on the way; nullptr when the walk finds nothing; the error only for
  // too many links.
  struct Found {
    file* node = nullptr;
    bool viaLink = false;
  };
  Result<Found> Resolve(std::string_view name, bool followLast) const;
};

// Opens `path` on the host file system for reading. The handle lists a
// directory with Readdir and reads a file with Read. On failure the error
// is base::SysError's for "open" and `path`.
Result<std::unique_ptr<Handle>> OpenOnDisk(const std::string& path);

}  // namespace filestore
