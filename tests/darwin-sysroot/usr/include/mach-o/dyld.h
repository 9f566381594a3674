/* Stand-in for the SDK's <mach-o/dyld.h>: the images dyld has loaded (the
   main executable first) and the executable's path. */
#ifndef KB_STANDIN_MACHO_DYLD_H
#define KB_STANDIN_MACHO_DYLD_H
#include <stdint.h>
#include <mach-o/loader.h>
#include <sys/cdefs.h>
__BEGIN_DECLS
uint32_t _dyld_image_count(void);
const struct mach_header *_dyld_get_image_header(uint32_t image_index);
intptr_t _dyld_get_image_vmaddr_slide(uint32_t image_index);
const char *_dyld_get_image_name(uint32_t image_index);
int _NSGetExecutablePath(char *buf, uint32_t *bufsize);
__END_DECLS
#endif
