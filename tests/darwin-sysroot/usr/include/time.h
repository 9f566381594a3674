/* Stand-in for macOS's <time.h>. */
#ifndef _TIME_H_
#define _TIME_H_

#include <sys/cdefs.h>
#include <sys/_types.h>
#include <stddef.h>

typedef __darwin_clock_t clock_t;
typedef __darwin_time_t time_t;

#include <sys/_timespec.h>

struct tm {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  /* Months count from 0 and years from 1900, while tm_mday starts at 1: January 2000 has tm_mon 0
     and tm_year 100. */
  int tm_mon;
  int tm_year;
  int tm_wday;
  int tm_yday;
  /* A negative value asks mktime to work out whether daylight saving time applies. */
  int tm_isdst;
  long tm_gmtoff;
  char *tm_zone;
};

#define CLOCKS_PER_SEC 1000000
#define TIME_UTC 1

/* The numbers are part of the system interface and differ from Linux, where CLOCK_MONOTONIC is 1
   and not 6, so they must not be renumbered or hard-coded. */
typedef enum {
  _CLOCK_REALTIME = 0,
  _CLOCK_MONOTONIC = 6,
  _CLOCK_MONOTONIC_RAW = 4,
  _CLOCK_MONOTONIC_RAW_APPROX = 5,
  _CLOCK_UPTIME_RAW = 8,
  _CLOCK_UPTIME_RAW_APPROX = 9,
  _CLOCK_PROCESS_CPUTIME_ID = 12,
  _CLOCK_THREAD_CPUTIME_ID = 16
} clockid_t;
/* Macros over the enumerators let code test for a clock with #ifdef, which cannot see an
   enumerator. */
#define CLOCK_REALTIME _CLOCK_REALTIME
#define CLOCK_MONOTONIC _CLOCK_MONOTONIC

__BEGIN_DECLS
clock_t clock(void);
double difftime(time_t, time_t);
time_t mktime(struct tm *);
time_t time(time_t *);
struct tm *gmtime(const time_t *);
struct tm *localtime(const time_t *);
struct tm *gmtime_r(const time_t *__restrict, struct tm *__restrict);
struct tm *localtime_r(const time_t *__restrict, struct tm *__restrict);
size_t strftime(char *__restrict, size_t, const char *__restrict, const struct tm *__restrict);
int nanosleep(const struct timespec *, struct timespec *);
int clock_gettime(clockid_t, struct timespec *);
/* Returns the given base on success and 0 on failure, the reverse of clock_gettime's zero for
   success. */
int timespec_get(struct timespec *, int);
__END_DECLS

#endif
