/* Stand-in for macOS's <sys/mman.h>, with its values. There is no
   MAP_POPULATE, MAP_HUGETLB, MADV_HUGEPAGE or MADV_POPULATE_WRITE on macOS,
   nor here. */
#ifndef _SYS_MMAN_H_
#define _SYS_MMAN_H_

#include <sys/cdefs.h>
#include <sys/types.h>

/* The access bits can be combined, as in PROT_READ | PROT_WRITE, which is 3; PROT_NONE is the
   absence of all of them. */
#define PROT_NONE 0x00
#define PROT_READ 0x01
#define PROT_WRITE 0x02
#define PROT_EXEC 0x04

#define MAP_SHARED 0x0001
#define MAP_PRIVATE 0x0002
#define MAP_FIXED 0x0010
#define MAP_NORESERVE 0x0040
#define MAP_ANON 0x1000
#define MAP_ANONYMOUS MAP_ANON
/* Failure is the all-ones pointer, not null, so a null check on the result of mmap misses it. */
#define MAP_FAILED ((void *)-1)

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 5
#define MADV_FREE_REUSABLE 7
#define MADV_FREE_REUSE 8

#define MS_ASYNC 0x0001
#define MS_INVALIDATE 0x0002
#define MS_SYNC 0x0010

__BEGIN_DECLS
int madvise(void *, size_t, int);
/* The result vector is char here but unsigned char on Linux, so shared callers need a cast. */
int mincore(const void *, size_t, char *);
int mlock(const void *, size_t);
void *mmap(void *, size_t, int, int, int, off_t);
int mprotect(void *, size_t, int);
int msync(void *, size_t, int);
int munlock(const void *, size_t);
int munmap(void *, size_t);
__END_DECLS

#endif
