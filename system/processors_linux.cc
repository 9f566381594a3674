// The Linux processor count: the processors of the calling thread's
// affinity mask, lowered to the tightest cgroup-v2 CPU quota on the way
// from the process's cgroup up to the root.
//
// The mask comes from sched_getaffinity, in a set that starts at 1024
// processors and doubles while the kernel says it is too small (EINVAL):
// machines with more exist. Where the call fails otherwise (a sandbox that
// filters it), the thread's Cpus_allowed_list in /proc stands in, and
// where that is missing too, the online processors.
//
// The quotas are the cpu.max files under /sys/fs/cgroup, where the unified
// hierarchy is mounted, for the path on the "0::" line of
// /proc/self/cgroup. A missing file (cgroup v1, no cpu controller, /sys
// not mounted) limits nothing.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/file.h"
#include "system/processors.h"

namespace sys {
namespace {

// Enough for anything the kernel can be built for, many times over.
constexpr int kMostCpus = 1 << 20;

// The small files read here (/proc's status, cgroup, cpu.max) are far
// below this; anything longer is not what it should be.
constexpr std::size_t kMostFileBytes = std::size_t{1} << 20;

// The processors in the calling thread's affinity mask, or 0 when the
// system does not tell.
unsigned MaskCpus() {
  for (int cpus = 1024; cpus <= kMostCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int result = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (result == 0) return static_cast<unsigned>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

// The processors of Cpus_allowed_list in the calling thread's status, or 0.
unsigned ListedCpus() {
  const base::Result<std::string> status =
      base::ReadWholeFile("/proc/thread-self/status", kMostFileBytes);
  if (!status.ok()) return 0;
  constexpr std::string_view kKey = "\nCpus_allowed_list:";
  const std::string_view text = status.value;
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view value = text.substr(at + kKey.size());
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  return CpusInList(value);
}

unsigned AffinityCpus() {
  if (const unsigned cpus = MaskCpus(); cpus != 0) return cpus;
  if (const unsigned cpus = ListedCpus(); cpus != 0) return cpus;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(std::min<long>(online, kMostCpus)) : 1;
}

std::optional<unsigned> CgroupQuotaCpus() {
  const base::Result<std::string> self =
      base::ReadWholeFile("/proc/self/cgroup", kMostFileBytes);
  if (!self.ok()) return std::nullopt;
  const std::optional<std::string_view> path = CgroupPath(self.value);
  if (!path) return std::nullopt;
  return TightestQuotaCpus(*path, [](std::string_view cgroup) -> std::optional<std::string> {
    std::string file = "/sys/fs/cgroup";
    if (cgroup != "/") file += cgroup;
    file += "/cpu.max";
    base::Result<std::string> text = base::ReadWholeFile(file, kMostFileBytes);
    if (!text.ok()) return std::nullopt;
    return std::move(text.value);
  });
}

}  // namespace

unsigned UsableProcessors() noexcept {
  try {
    return UsableFrom(AffinityCpus(), CgroupQuotaCpus());
  } catch (const std::bad_alloc&) {  // no memory for reading the files: the mask alone
    return std::max(1u, MaskCpus());
  }
}

}  // namespace sys
