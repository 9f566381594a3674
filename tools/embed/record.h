// The records of a tree while its sources are generated: one per node,
// breadth-first, each carrying what is worked out for it along the way
// (its file's gzip members, chunks, member index, part and digest).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "tools/embed/sha256.h"
#include "tools/embed/spill.h"
#include "tools/embed/tree.h"

namespace embed {

struct Record {
  Node* node = nullptr;
  std::string path{};      // store path
  std::size_t first = 0;   // directory: index of the first child
  // file: its gzip members, one per block, kept instead of its text (a
  // quarter smaller) until the text is written out, and made into the
  // text again then
  std::vector<std::string> members{};
  // where each member lies when it was set aside on disk (its entry in
  // members then empty), nullopt for one held in memory
  std::vector<std::optional<SpillLocation>> spilled{};
  std::vector<std::size_t> chunks{};  // file: the lengths of its chunks
  // file of several members: where each begins (MemberIndex)
  std::vector<records::Member> index{};
  int part = 0;            // file: the part holding them (0: the main file)
  std::size_t chunk = 0;   // file: index of the first in its array
  std::size_t size = 0;    // file: bytes of its chunk literals
  Digest digest{};         // file: its content's SHA-256, when wanted
};

// The records of the tree at `root`, breadth-first: the root first (store
// path "/" + root.Name), then each directory's children one after another,
// in their order in the tree, after every record of the level above; each
// directory's Record::first is the index of its first child. The records
// point into `root`, which must outlive them.
std::vector<Record> CollectRecords(Node& root);

// Once the files are read: every later name of a file (Node::HardLink)
// gets the Size of its first name, the length that name was read with.
void ShareSizes(std::vector<Record>& recs);

}  // namespace embed
