/* Stand-in for macOS's <sys/_types/_timespec.h>. */
#ifndef _STRUCT_TIMESPEC
#define _STRUCT_TIMESPEC struct timespec

#include <sys/_types.h>

struct timespec {
  __darwin_time_t tv_sec;
  long tv_nsec;
};

#endif
