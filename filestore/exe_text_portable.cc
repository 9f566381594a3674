// Elsewhere than on Linux the chunks are read where they lie.
#include "filestore/exe_text.h"

namespace filestore {

std::string_view ExeTextReader::Load(std::string_view chunk) { return chunk; }

bool ExeTextReader::Available() { return false; }

}  // namespace filestore
