/*
 * Flattens a tree into a breadth-first list of records, and copies sizes from first names to their
 * hard links.
 */
#include "tools/embed/record.h"

#include <string_view>
#include <unordered_map>

namespace embed {

std::vector<Record> CollectRecords(Node& root) {
  std::vector<Record> out;
  out.push_back(Record{.node = &root, .path = "/" + root.Name});
  // The list is its own queue: it grows during the walk, so entries are reached by index, as
  // push_back may move them.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].first = out.size();
    Node& n = *out[i].node;
    for (Node& c : n.Children) {
      out.push_back(Record{.node = &c, .path = out[i].path + "/" + c.Name});
    }
  }
  return out;
}

void ShareSizes(std::vector<Record>& recs) {
  std::unordered_map<std::string_view, const Node*> firsts;
  for (const Record& r : recs) {
    if (r.node->IsHardLink()) firsts.emplace(r.node->HardLink, nullptr);
  }
  if (firsts.empty()) return;
  for (const Record& r : recs) {
    if (auto it = firsts.find(r.node->Rel); it != firsts.end()) it->second = r.node;
  }
  for (Record& r : recs) {
    if (!r.node->IsHardLink()) continue;
    // Null means no record's Rel matched the link; its Size then stays unchanged.
    if (const Node* first = firsts.at(r.node->HardLink)) r.node->Size = first->Size;
  }
}

}  // namespace embed
