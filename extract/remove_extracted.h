// Removing a tree the launcher wrote under TMPDIR, once its app has ended
// (a payload generated with --clean).
#pragma once

#include "base/error.h"
#include "system/platform.h"

namespace extract {

// Removes the extraction directory `tmp` and everything below it, found
// through its path's parent and its name and only when that name still
// leads to `tmp` (the same device and inode): as RemoveTree does
// (system/remove_tree.h), through descriptors, never following a link,
// never on another file system. Each directory left because something is
// mounted on it is logged (MountPointLine, base::LogLine). The first
// failure names the path: "open <parent>: ...", "remove <path>: not the
// directory expected", "remove <path>: Directory not empty", ...
base::Status RemoveExtracted(const sys::HeldDir& tmp);

}  // namespace extract
