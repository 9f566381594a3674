// The mode bits the launcher does not carry: setuid, setgid and sticky. The
// records hold the permission bits only (the manifest refuses the others),
// so the generator says where it leaves them behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/embed/tree.h"

namespace embed {

// One warning per entry of `root` (the root included) whose SpecialBits are
// set, depth-first in the tree's order:
//   "warning: <path>: the setuid and setgid bits are dropped (the launcher
//    writes permission bits only)"
// naming the bits present in the order setuid, setgid, sticky ("the sticky
// bit is dropped" for one). <path> is `source` joined with the entry's Rel
// ("." for the root: `source` itself), made printable as
// base::PrintableName does.
// Empty when no entry has any.
std::vector<std::string> SpecialBitsWarnings(const Node& root, std::string_view source);

}  // namespace embed
