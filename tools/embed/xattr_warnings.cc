#include "tools/embed/xattr_warnings.h"

#include <cstddef>
#include <map>

#include "base/escape.h"

namespace embed {
namespace {

void Count(const Node& node, std::map<std::string, std::size_t>& dropped) {
  for (const std::string& name : node.DroppedXattrs) ++dropped[name];
  for (const Node& child : node.Children) Count(child, dropped);
}

}  // namespace

std::vector<std::string> DroppedXattrWarnings(const Node& root, sys::XattrRules rules) {
  std::map<std::string, std::size_t> dropped;
  Count(root, dropped);
  std::vector<std::string> out;
  for (const auto& [name, entries] : dropped) {
    const char* why = sys::JudgeXattr(name, rules) == sys::XattrVerdict::kSystemTag
                          ? "a security tag the system sets"
                          : "only user. attributes are carried from Linux";
    out.push_back("warning: extended attribute " + base::PrintableName(name) + " dropped from " +
                  std::to_string(entries) + (entries == 1 ? " entry" : " entries") + " (" + why +
                  ")");
  }
  return out;
}

}  // namespace embed
