// The processor count of other POSIX systems: the processors online.
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "system/processors.h"

namespace sys {

unsigned UsableProcessors() noexcept {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return static_cast<unsigned>(std::min<unsigned long>(
      static_cast<unsigned long>(online), std::numeric_limits<unsigned>::max()));
}

}  // namespace sys
