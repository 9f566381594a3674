#include "filestore/misc.h"

#include <algorithm>

namespace filestore {

void byName(FileInfoList& entries) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is
  // the plain byte order listings promise.
  std::sort(entries.begin(), entries.end(),
            [](const std::unique_ptr<FileInfo>& a,
               const std::unique_ptr<FileInfo>& b) {
              return a->Name() < b->Name();
            });
}

}  // namespace filestore
