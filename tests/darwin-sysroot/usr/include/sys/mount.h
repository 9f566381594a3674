/* Stand-in for macOS's <sys/mount.h>: struct statfs as with 64-bit inodes
   (the default on x86-64 and arm64), statfs and fstatfs, and the mount
   flag MNT_NOEXEC of f_flags. */
#ifndef _SYS_MOUNT_H_
#define _SYS_MOUNT_H_

#include <sys/cdefs.h>
#include <sys/types.h>
#include <stdint.h>

#define MFSTYPENAMELEN 16
#define MAXPATHLEN 1024

#define MNT_NOEXEC 0x00000004

typedef struct fsid {
  int32_t val[2];
} fsid_t;

struct statfs {
  uint32_t f_bsize;
  int32_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  fsid_t f_fsid;
  uid_t f_owner;
  uint32_t f_type;
  uint32_t f_flags;
  uint32_t f_fssubtype;
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];
  char f_mntfromname[MAXPATHLEN];
  uint32_t f_flags_ext;
  uint32_t f_reserved[7];
};

__BEGIN_DECLS
int fstatfs(int, struct statfs *);
int statfs(const char *, struct statfs *);
__END_DECLS

#endif
