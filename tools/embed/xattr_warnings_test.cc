#include "tools/embed/xattr_warnings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace embed {
namespace {

Node Entry(std::vector<std::string> dropped, std::vector<Node> children = {}) {
  Node n;
  n.DroppedXattrs = std::move(dropped);
  n.Children = std::move(children);
  return n;
}

// One line per name, whatever the number of entries, in byte order of the
// names, saying why under each system's rules; macOS's tags through the
// same code as Linux's namespaces.
TEST(DroppedXattrWarningsTest, OneLinePerNameWithTheEntriesCounted) {
  const Node tree = Entry({}, {Entry({"com.apple.quarantine", "security.selinux"},
                                     {Entry({"com.apple.quarantine"}), Entry({"com.apple.macl"})}),
                               Entry({"com.apple.quarantine", "trusted.x\n"})});
  EXPECT_EQ(DroppedXattrWarnings(tree, sys::XattrRules::kLinux),
            (std::vector<std::string>{
                "warning: extended attribute com.apple.macl dropped from 1 entry (a security tag "
                "the system sets)",
                "warning: extended attribute com.apple.quarantine dropped from 3 entries (a "
                "security tag the system sets)",
                "warning: extended attribute security.selinux dropped from 1 entry (only user. "
                "attributes are carried from Linux)",
                "warning: extended attribute trusted.x\\n dropped from 1 entry (only user. "
                "attributes are carried from Linux)",
            }));
  EXPECT_EQ(DroppedXattrWarnings(Entry({}, {Entry({}), Entry({})})), std::vector<std::string>{});
}

}  // namespace
}  // namespace embed
