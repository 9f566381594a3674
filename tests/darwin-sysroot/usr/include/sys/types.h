/* Stand-in for macOS's <sys/types.h>. */
#ifndef _SYS_TYPES_H_
#define _SYS_TYPES_H_

#include <sys/cdefs.h>
#include <sys/_types.h>

typedef __darwin_blkcnt_t blkcnt_t;
typedef __darwin_blksize_t blksize_t;
/* This typedef and those of size_t and time_t are repeated by other headers. C++ and C11 allow
   that only while each repetition names the same type. */
typedef __darwin_clock_t clock_t;
typedef __darwin_dev_t dev_t;
typedef __darwin_gid_t gid_t;
typedef __darwin_id_t id_t;
typedef __darwin_ino_t ino_t;
typedef __darwin_mode_t mode_t;
/* A link count has 16 bits here, narrower than on Linux. */
typedef __uint16_t nlink_t;
typedef __darwin_off_t off_t;
typedef __darwin_pid_t pid_t;
typedef __darwin_size_t size_t;
typedef __darwin_ssize_t ssize_t;
typedef __darwin_suseconds_t suseconds_t;
typedef __darwin_time_t time_t;
typedef __darwin_uid_t uid_t;
typedef __darwin_useconds_t useconds_t;

/* Apart from the integer key and the pointer pthread_t, these name complete structures, so
   mutexes, conditions and the like can be declared by value and embedded in classes. */
typedef __darwin_pthread_attr_t pthread_attr_t;
typedef __darwin_pthread_cond_t pthread_cond_t;
typedef __darwin_pthread_condattr_t pthread_condattr_t;
typedef __darwin_pthread_key_t pthread_key_t;
typedef __darwin_pthread_mutex_t pthread_mutex_t;
typedef __darwin_pthread_mutexattr_t pthread_mutexattr_t;
typedef __darwin_pthread_once_t pthread_once_t;
typedef __darwin_pthread_rwlock_t pthread_rwlock_t;
typedef __darwin_pthread_rwlockattr_t pthread_rwlockattr_t;
typedef __darwin_pthread_t pthread_t;

#endif
