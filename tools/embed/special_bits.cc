/*
 * Walks a tree and builds a warning for each entry that has setuid, setgid or sticky bits. The
 * recursion appends to one shared list, a parent before its children, so the warnings come out in
 * tree order.
 */
#include "tools/embed/special_bits.h"

#include <sys/stat.h>

#include "base/escape.h"

namespace embed {
namespace {

void Collect(const Node& node, std::string_view source, std::vector<std::string>& out) {
  if (node.SpecialBits != 0) {
    std::vector<const char*> bits;
    if (node.SpecialBits & S_ISUID) bits.push_back("setuid");
    if (node.SpecialBits & S_ISGID) bits.push_back("setgid");
    if (node.SpecialBits & S_ISVTX) bits.push_back("sticky");
    std::string names;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // The last name is joined with " and ", earlier ones with a comma: three bits give "setuid,
      // setgid and sticky".
      if (i > 0) names += i + 1 == bits.size() ? " and " : ", ";
      names += bits[i];
    }
    std::string path(source);
    // The root's Rel is ".", so it is reported as the source path alone.
    if (node.Rel != ".") path += "/" + node.Rel;
    out.push_back("warning: " + base::PrintableName(path) + ": the " + names +
                  (bits.size() == 1 ? " bit is" : " bits are") +
                  " dropped (the launcher writes permission bits only)");
  }
  for (const Node& child : node.Children) Collect(child, source, out);
}

}  // namespace

std::vector<std::string> SpecialBitsWarnings(const Node& root, std::string_view source) {
  std::vector<std::string> out;
  Collect(root, source, out);
  return out;
}

}  // namespace embed
