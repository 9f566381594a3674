/* Stand-in for macOS's <stdlib.h>: what the code and libc++'s headers use,
   arc4random_buf among it (macOS has no getrandom). */
#ifndef _STDLIB_H_
#define _STDLIB_H_

#include <sys/cdefs.h>
#include <sys/_types.h>
#include <stddef.h>

/* Division truncates toward zero, and quot * divisor + rem gives back the dividend: div(-7, 2)
   yields quot -3 and rem -1. */
typedef struct {
  int quot;
  int rem;
} div_t;
typedef struct {
  long quot;
  long rem;
} ldiv_t;
typedef struct {
  long long quot;
  long long rem;
} lldiv_t;

#define EXIT_FAILURE 1
#define EXIT_SUCCESS 0
#define RAND_MAX 0x7fffffff
/* A constant here, so it can size an array and does not follow the current locale. */
#define MB_CUR_MAX 6

__BEGIN_DECLS
void abort(void) __dead2;
int abs(int);
long labs(long);
long long llabs(long long);
div_t div(int, int);
ldiv_t ldiv(long, long);
lldiv_t lldiv(long long, long long);
int atexit(void (*)(void));
void *calloc(size_t, size_t);
void exit(int) __dead2;
void _Exit(int) __dead2;
void free(void *);
/* With a null second argument the result is allocated with malloc and the caller must free it. */
char *realpath(const char *__restrict, char *__restrict);
char *getenv(const char *);
void *malloc(size_t);
void *realloc(void *, size_t);
/* Returns the error number itself instead of setting errno. */
int posix_memalign(void **, size_t, size_t);
void *aligned_alloc(size_t, size_t);
long strtol(const char *__restrict, char **__restrict, int);
long long strtoll(const char *__restrict, char **__restrict, int);
unsigned long strtoul(const char *__restrict, char **__restrict, int);
unsigned long long strtoull(const char *__restrict, char **__restrict, int);
double strtod(const char *__restrict, char **__restrict);
float strtof(const char *__restrict, char **__restrict);
long double strtold(const char *__restrict, char **__restrict);
/* Replaces the trailing X characters in place, so the argument must be a writable array and not a
   string literal. */
char *mkdtemp(char *);
void arc4random_buf(void *, size_t);
__END_DECLS

#endif
