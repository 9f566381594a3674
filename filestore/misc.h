// Listing order.
#pragma once

#include "filestore/file.h"

namespace filestore {

// Sorts entries by Name in ascending plain byte order (upper-case letters
// before "_", "_" before lower-case letters).
void byName(EntryList& entries);

}  // namespace filestore
