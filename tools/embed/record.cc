#include "tools/embed/record.h"

namespace embed {

std::vector<Record> CollectRecords(Node& root) {
  std::vector<Record> out;
  out.push_back(Record{.node = &root, .path = "/" + root.Name});
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].first = out.size();
    Node& n = *out[i].node;
    for (Node& c : n.Children) {
      out.push_back(Record{.node = &c, .path = out[i].path + "/" + c.Name});
    }
  }
  return out;
}

}  // namespace embed
