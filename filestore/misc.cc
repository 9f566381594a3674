#include "filestore/misc.h"

#include <algorithm>

namespace filestore {

void byName(EntryList& entries) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is
  // the plain byte order listings promise.
  std::sort(entries.begin(), entries.end(),
            [](const std::unique_ptr<EntryInfo>& a,
               const std::unique_ptr<EntryInfo>& b) {
              return a->Name() < b->Name();
            });
}

}  // namespace filestore
