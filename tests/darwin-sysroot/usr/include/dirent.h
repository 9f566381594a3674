/* Stand-in for macOS's <dirent.h>: struct dirent as with 64-bit inodes,
   DIR opaque. */
#ifndef _DIRENT_H_
#define _DIRENT_H_

#include <sys/cdefs.h>
#include <sys/types.h>

/* Lets code that lists directories compile against macOS's layout: opendir or fdopendir gives a
   DIR, readdir steps through it and closedir ends the walk. Field order and widths fix where
   callers find d_name: byte 21 (8 + 8 + 2 + 2 + 1). */
struct dirent {
  __uint64_t d_ino;
  __uint64_t d_seekoff;
  __uint16_t d_reclen;
  __uint16_t d_namlen;
  __uint8_t d_type;
  char d_name[1024];
};

#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

struct __kb_dirdesc;
typedef struct __kb_dirdesc DIR;

__BEGIN_DECLS
int closedir(DIR *);
int dirfd(DIR *);
DIR *fdopendir(int);
DIR *opendir(const char *);
struct dirent *readdir(DIR *);
int readdir_r(DIR *, struct dirent *, struct dirent **);
void rewinddir(DIR *);
void seekdir(DIR *, long);
long telldir(DIR *);
__END_DECLS

#endif
