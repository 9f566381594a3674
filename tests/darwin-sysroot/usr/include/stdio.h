/* Stand-in for macOS's <stdio.h>: FILE, the C standard's functions (libc++'s
   <cstdio> brings them all into std) and fileno. */
#ifndef _STDIO_H_
#define _STDIO_H_

#include <sys/cdefs.h>
#include <sys/_types.h>
#include <stddef.h>
#include <stdarg.h>

/* A plain signed 64-bit integer here, whereas glibc uses a structure, so code that does arithmetic
   on it compiles here but is not portable. */
typedef __darwin_off_t fpos_t;
/* The structure is declared but has no body in this header, so callers can hold and pass FILE
   pointers but cannot copy a FILE, take its size or reach a member. */
typedef struct __sFILE FILE;

/* Negative, and so outside the 0 to 255 range that fgetc returns for a byte. The result must be
   kept in an int: in a signed char, byte 0xff would compare equal to EOF. */
#define EOF (-1)
#define BUFSIZ 1024
#define FILENAME_MAX 1024
#define FOPEN_MAX 20
#define L_tmpnam 1024
#define TMP_MAX 308915776
/* The three SEEK values are also defined in <unistd.h>. Repeating a macro is accepted only while
   both definitions are the same, so change them together. */
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

__BEGIN_DECLS
extern FILE *__stdinp;
/* The streams are external pointer variables under these names, and stdin, stdout and stderr are
   macros for them. Object code therefore refers to __stdoutp, not to stdout. */
extern FILE *__stdoutp;
extern FILE *__stderrp;
#define stdin __stdinp
#define stdout __stdoutp
#define stderr __stderrp

void clearerr(FILE *);
int fclose(FILE *);
int feof(FILE *);
int ferror(FILE *);
int fflush(FILE *);
int fgetc(FILE *);
int fgetpos(FILE *__restrict, fpos_t *);
char *fgets(char *__restrict, int, FILE *);
FILE *fopen(const char *__restrict, const char *__restrict);
/* The attribute numbers count parameters from one: the format is parameter 2 and the values
   checked against it start at parameter 3. In snprintf, which has a size before the format, they
   become 3 and 4. */
int fprintf(FILE *__restrict, const char *__restrict, ...) __attribute__((__format__(__printf__, 2, 3)));
int fputc(int, FILE *);
int fputs(const char *__restrict, FILE *__restrict);
size_t fread(void *__restrict, size_t, size_t, FILE *__restrict);
FILE *freopen(const char *__restrict, const char *__restrict, FILE *__restrict);
int fscanf(FILE *__restrict, const char *__restrict, ...) __attribute__((__format__(__scanf__, 2, 3)));
int fseek(FILE *, long, int);
int fsetpos(FILE *, const fpos_t *);
long ftell(FILE *);
size_t fwrite(const void *__restrict, size_t, size_t, FILE *__restrict);
int getc(FILE *);
int getchar(void);
void perror(const char *);
int printf(const char *__restrict, ...) __attribute__((__format__(__printf__, 1, 2)));
int putc(int, FILE *);
int putchar(int);
int puts(const char *);
int remove(const char *);
int rename(const char *, const char *);
void rewind(FILE *);
int scanf(const char *__restrict, ...) __attribute__((__format__(__scanf__, 1, 2)));
void setbuf(FILE *__restrict, char *__restrict);
int setvbuf(FILE *__restrict, char *__restrict, int, size_t);
int snprintf(char *__restrict, size_t, const char *__restrict, ...) __attribute__((__format__(__printf__, 3, 4)));
int sprintf(char *__restrict, const char *__restrict, ...) __attribute__((__format__(__printf__, 2, 3)));
int sscanf(const char *__restrict, const char *__restrict, ...) __attribute__((__format__(__scanf__, 2, 3)));
FILE *tmpfile(void);
char *tmpnam(char *);
int ungetc(int, FILE *);
/* The final 0 is for functions that take a va_list: the compiler can check the format string
   itself but has no arguments to compare it with. */
int vfprintf(FILE *__restrict, const char *__restrict, va_list) __attribute__((__format__(__printf__, 2, 0)));
int vfscanf(FILE *__restrict, const char *__restrict, va_list) __attribute__((__format__(__scanf__, 2, 0)));
int vprintf(const char *__restrict, va_list) __attribute__((__format__(__printf__, 1, 0)));
int vscanf(const char *__restrict, va_list) __attribute__((__format__(__scanf__, 1, 0)));
int vsnprintf(char *__restrict, size_t, const char *__restrict, va_list) __attribute__((__format__(__printf__, 3, 0)));
int vsprintf(char *__restrict, const char *__restrict, va_list) __attribute__((__format__(__printf__, 2, 0)));
int vsscanf(const char *__restrict, const char *__restrict, va_list) __attribute__((__format__(__scanf__, 2, 0)));
int fileno(FILE *);
int renameat(int, const char *, int, const char *);
/* macOS 10.12 and later: renameat with flags. */
#define RENAME_SECLUDE 0x00000001
/* RENAME_SWAP exchanges the two names, so both must exist. RENAME_EXCL makes the call fail if the
   destination exists, where plain rename would replace it. */
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
int renamex_np(const char *, const char *, unsigned int);
int renameatx_np(int, const char *, int, const char *, unsigned int);
__END_DECLS

#endif
