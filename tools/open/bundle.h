// Finding the executable of an application bundle, as macOS does: the
// bundle is a directory holding Contents/Info.plist, whose
// CFBundleExecutable names a file in Contents/MacOS.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/bundle/info_plist.h"

namespace openapp {

// The largest Info.plist read.
using bundle::kMaxInfoPlist;

// The full path of the executable that the bundle at `bundle` names
// ("<bundle>/Contents/MacOS/<CFBundleExecutable>"). Info.plist may be an
// XML or a binary property list, read by bundle::ExecutableName.
//
// On success the path names a regular file that the caller may execute.
// On failure returns an empty path and an Error naming `bundle` and what is
// wrong, one of:
//   "<bundle>: not an application bundle"          (no directory Contents)
//   "<bundle>: open <bundle>/Contents/Info.plist: <reason>"
//   "<bundle>: read <bundle>/Contents/Info.plist: <reason>"
//                             (a directory, larger than kMaxInfoPlist bytes)
//   "<bundle>: Contents/Info.plist is not a property list"
//   "<bundle>: Info.plist has no CFBundleExecutable"
//   "<bundle>: CFBundleExecutable \"<name>\" is not a file name"
//   "<bundle>: stat <bundle>/Contents/MacOS/<name>: <reason>"
//                                                 (missing, unreachable)
//   "<bundle>: Contents/MacOS/<name>: not executable"
base::Result<std::string> BundleExecutable(std::string_view bundle);

}  // namespace openapp
