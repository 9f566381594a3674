// What the running processor offers beyond the baseline of the build's
// target, for the base64 decoder's choice of bulk loop. The one place that
// asks the system (cpu.cc).
#pragma once

namespace codecs {

enum class CpuFeature { kSsse3, kAvx2, kAvx512f, kAvx512bw, kAvx512vbmi };

// Whether the running processor and system support `f`; false for every
// feature of another architecture than the build's.
bool CpuHas(CpuFeature f);

}  // namespace codecs
