// The macOS processor count: the processors the system has active
// (hw.activecpu). macOS has no affinity mask that binds a process to some
// of them, nor a CPU quota that a process could read.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstddef>

#include "system/processors.h"

namespace sys {

unsigned UsableProcessors() noexcept {
  int active = 0;
  std::size_t size = sizeof active;
  if (sysctlbyname("hw.activecpu", &active, &size, nullptr, 0) != 0 ||
      size != sizeof active || active < 1) {
    return 1;
  }
  return static_cast<unsigned>(active);
}

}  // namespace sys
