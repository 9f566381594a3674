/* Stand-in for the SDK's <mach/machine.h>: the CPU type words. */
#ifndef KB_STANDIN_MACH_MACHINE_H
#define KB_STANDIN_MACH_MACHINE_H
typedef int cpu_type_t;
typedef int cpu_subtype_t;
#define CPU_ARCH_ABI64 0x01000000
#define CPU_TYPE_X86_64 (7 | CPU_ARCH_ABI64)
#define CPU_TYPE_ARM64 (12 | CPU_ARCH_ABI64)
#endif
