// Elsewhere than on Linux and macOS no mount flag is read: nothing is
// taken for noexec.
#include "system/safe_dir.h"

namespace sys {

base::Result<bool> MountedNoExec(const std::string&) { return {false, std::nullopt}; }

}  // namespace sys
