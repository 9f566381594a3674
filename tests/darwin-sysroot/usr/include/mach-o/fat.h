/* Stand-in for the SDK's <mach-o/fat.h>: the universal file's header, whose
   fields are big-endian on disk. */
#ifndef KB_STANDIN_MACHO_FAT_H
#define KB_STANDIN_MACHO_FAT_H
#include <stdint.h>
#include <mach/machine.h>
#define FAT_MAGIC 0xcafebabe
#define FAT_CIGAM 0xbebafeca
struct fat_header {
  uint32_t magic;
  uint32_t nfat_arch;
};
struct fat_arch {
  cpu_type_t cputype;
  cpu_subtype_t cpusubtype;
  uint32_t offset;
  uint32_t size;
  uint32_t align;
};
#endif
