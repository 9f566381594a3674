// The extended attributes the payload does not carry (sys::JudgeXattr):
// the generator says, once for each name, how many entries lose it.
#pragma once

#include <string>
#include <vector>

#include "system/xattrs.h"
#include "tools/embed/tree.h"

namespace embed {

// One warning per name among the DroppedXattrs of the entries of `root`,
// in byte order of the names, saying from how many entries it is dropped
// and why (as sys::JudgeXattr judges it under `rules`):
//   "warning: extended attribute com.apple.quarantine dropped from 12
//    entries (a security tag the system sets)"
//   "warning: extended attribute security.selinux dropped from 1 entry
//    (only user. attributes are carried from Linux)"
// (each on one line), the name made printable as base::PrintableName does.
// Empty when no entry drops any.
std::vector<std::string> DroppedXattrWarnings(const Node& root,
                                              sys::XattrRules rules = sys::HostXattrRules());

}  // namespace embed
