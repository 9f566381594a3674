/* Stand-in for macOS's <wchar.h>: the types, and the functions libc++'s
   headers call inline. */
#ifndef _WCHAR_H_
#define _WCHAR_H_

#include <sys/cdefs.h>
#include <sys/_types.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

typedef __darwin_mbstate_t mbstate_t;
typedef __darwin_wint_t wint_t;

/* wint_t is a signed int here, so WEOF is -1. */
#define WEOF ((wint_t)-1)
/* Written as a subtraction because 0x80000000 does not fit an int and would be an unsigned
   constant. */
#define WCHAR_MIN (-0x7fffffff - 1)
#define WCHAR_MAX 0x7fffffff

__BEGIN_DECLS
wchar_t *wcschr(const wchar_t *, wchar_t);
wchar_t *wcspbrk(const wchar_t *, const wchar_t *);
wchar_t *wcsrchr(const wchar_t *, wchar_t);
wchar_t *wcsstr(const wchar_t *__restrict, const wchar_t *__restrict);
wchar_t *wmemchr(const wchar_t *, wchar_t, size_t);
/* Lengths in the wmem functions count wide characters, not bytes: with a 4-byte wchar_t, 3 covers
   12 bytes. */
int wmemcmp(const wchar_t *, const wchar_t *, size_t);
wchar_t *wmemcpy(wchar_t *__restrict, const wchar_t *__restrict, size_t);
wchar_t *wmemmove(wchar_t *, const wchar_t *, size_t);
wchar_t *wmemset(wchar_t *, wchar_t, size_t);
size_t wcslen(const wchar_t *);
int wcscmp(const wchar_t *, const wchar_t *);
__END_DECLS

#endif
