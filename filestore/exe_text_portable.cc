// Elsewhere than on Linux the chunks are read where they lie.
#include "filestore/exe_text.h"

#include <cstring>

namespace filestore {

std::string_view ExeTextReader::Load(std::string_view chunk) { return chunk; }

void ExeTextReader::Copy(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
}

bool ExeTextReader::Available() { return false; }

}  // namespace filestore
