/* Stand-in for macOS's <fcntl.h> (<sys/fcntl.h>), with its values. There
   is no O_TMPFILE, O_PATH, O_DIRECT or O_LARGEFILE on macOS, nor here. */
#ifndef _SYS_FCNTL_H_
#define _SYS_FCNTL_H_

#include <sys/cdefs.h>
#include <sys/types.h>

/* Gives code that opens files the macOS numbers for open flags, the *at calls and fcntl commands,
   beside the functions that take them. */
#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
/* The access mode is a two-bit field, and O_RDONLY is 0, so no bit test can find it: compare flags
   & O_ACCMODE with the mode instead. */
#define O_ACCMODE 0x0003
#define O_NONBLOCK 0x00000004
#define O_APPEND 0x00000008
#define O_SHLOCK 0x00000010
#define O_EXLOCK 0x00000020
#define O_ASYNC 0x00000040
#define O_SYNC 0x0080
#define O_NOFOLLOW 0x00000100
#define O_CREAT 0x00000200
#define O_TRUNC 0x00000400
#define O_EXCL 0x00000800
#define O_NOCTTY 0x00020000
#define O_DIRECTORY 0x00100000
#define O_SYMLINK 0x00200000
#define O_DSYNC 0x400000
#define O_CLOEXEC 0x01000000

#define AT_FDCWD -2
#define AT_EACCESS 0x0010
#define AT_SYMLINK_NOFOLLOW 0x0020
#define AT_SYMLINK_FOLLOW 0x0040
#define AT_REMOVEDIR 0x0080

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_NOCACHE 48
#define F_FULLFSYNC 51
#define F_DUPFD_CLOEXEC 67
#define FD_CLOEXEC 1

__BEGIN_DECLS
int creat(const char *, mode_t);
int fcntl(int, int, ...);
/* The mode argument is read only when the flags hold O_CREAT, which must not be given without it. */
int open(const char *, int, ...);
int openat(int, const char *, int, ...);
__END_DECLS

#endif
