// Elsewhere than on Linux and macOS the chunks are read where they lie.
#include "system/exe_text.h"

namespace sys::exe_text_internal {

Executable FindExecutable() { return {}; }

}  // namespace sys::exe_text_internal
