// On macOS the kernel is asked (sysctl hw.optional.*): Apple's toolchains
// have not always provided ___cpu_model, the variable __builtin_cpu_supports
// reads, so a build using it may fail to link there. Elsewhere the
// compiler's run-time library answers.
#include "codecs/cpu.h"

#if defined(__x86_64__) && defined(__APPLE__)
#include <sys/sysctl.h>

#include <cstddef>
#endif

namespace codecs {

#if defined(__x86_64__) && defined(__APPLE__)

namespace {

// The value of the integer sysctl `name` is non-zero; an absent name (an
// older system, another processor) counts as unsupported.
bool SysctlFlag(const char* name) {
  int value = 0;
  std::size_t size = sizeof value;
  return ::sysctlbyname(name, &value, &size, nullptr, 0) == 0 &&
         size == sizeof value && value != 0;
}

}  // namespace

bool CpuHas(CpuFeature f) {
  switch (f) {
    case CpuFeature::kSsse3:
      return SysctlFlag("hw.optional.supplementalsse3");
    case CpuFeature::kAvx2:
      return SysctlFlag("hw.optional.avx2_0");
    case CpuFeature::kAvx512f:
      return SysctlFlag("hw.optional.avx512f");
    case CpuFeature::kAvx512bw:
      return SysctlFlag("hw.optional.avx512bw");
    case CpuFeature::kAvx512vbmi:
      return SysctlFlag("hw.optional.avx512vbmi");
  }
  return false;
}

#elif defined(__x86_64__)

bool CpuHas(CpuFeature f) {
  switch (f) {
    case CpuFeature::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case CpuFeature::kAvx2:
      return __builtin_cpu_supports("avx2");
    case CpuFeature::kAvx512f:
      return __builtin_cpu_supports("avx512f");
    case CpuFeature::kAvx512bw:
      return __builtin_cpu_supports("avx512bw");
    case CpuFeature::kAvx512vbmi:
      return __builtin_cpu_supports("avx512vbmi");
  }
  return false;
}

#else

bool CpuHas(CpuFeature) { return false; }

#endif

}  // namespace codecs
