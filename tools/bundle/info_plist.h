// The executable an application bundle names: the CFBundleExecutable of
// its Contents/Info.plist, read from the property list's bytes (XML or
// binary). The one reader of Info.plist in the project, for the generator
// (kestrelbox-embed --launch exec) and the Linux stand-in for open. May
// include base/ only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bundle {

// The largest Info.plist read: they are small, and anything larger is not
// one.
inline constexpr std::size_t kMaxInfoPlist = std::size_t{16} << 20;

// The string value of CFBundleExecutable in the property list `plist` (the
// whole file's bytes, XML or binary), as it stands: not checked for being a
// file name, which is the caller's to judge.
//
// Fails, the caller naming the file in front of the text, with
//   "not a property list"  (kind kCorrupt): neither XML nor binary plist
//                          text, or longer than kMaxInfoPlist bytes;
//   "no CFBundleExecutable" (kind kNotExist): the top is not a dictionary,
//                          or the key is missing, not a string, or empty.
base::Result<std::string> ExecutableName(std::string_view plist);

}  // namespace bundle
