/* Stand-in for macOS's <spawn.h>: its opaque attribute and file-action
   types and its flag values. */
#ifndef _SPAWN_H_
#define _SPAWN_H_

#include <sys/cdefs.h>
#include <sys/types.h>
#include <signal.h>

/* Both handles are bare void pointers, so the init and destroy calls take the address of the
   caller's variable, and code that looks for a struct member in either one does not compile. */
typedef void *posix_spawnattr_t;
typedef void *posix_spawn_file_actions_t;

/* Each flag is one bit, meant to be ORed together and passed to posix_spawnattr_setflags as a
   short. The highest, 0x4000, still fits a signed 16-bit value: 0x4000 | 0x0004 gives 0x4004,
   which is positive. */
#define POSIX_SPAWN_RESETIDS 0x0001
#define POSIX_SPAWN_SETPGROUP 0x0002
#define POSIX_SPAWN_SETSIGDEF 0x0004
#define POSIX_SPAWN_SETSIGMASK 0x0008
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

__BEGIN_DECLS
int posix_spawn(pid_t *__restrict, const char *__restrict, const posix_spawn_file_actions_t *,
                const posix_spawnattr_t *__restrict, char *const[],
                char *const[]);
int posix_spawnp(pid_t *__restrict, const char *__restrict, const posix_spawn_file_actions_t *,
                 const posix_spawnattr_t *__restrict, char *const[],
                 char *const[]);
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *,
                                         const char *__restrict); /* macOS 10.15 */
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *, int);
int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *, int, int);
int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *__restrict, int,
                                     const char *__restrict, int, mode_t);
int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *);
int posix_spawn_file_actions_init(posix_spawn_file_actions_t *);
int posix_spawnattr_destroy(posix_spawnattr_t *);
int posix_spawnattr_init(posix_spawnattr_t *);
/* The process group and signal sets stored by the setters below take effect only when the matching
   SETPGROUP, SETSIGDEF or SETSIGMASK bit is set here. */
int posix_spawnattr_setflags(posix_spawnattr_t *, short);
int posix_spawnattr_setpgroup(posix_spawnattr_t *, pid_t);
int posix_spawnattr_setsigdefault(posix_spawnattr_t *__restrict, const sigset_t *__restrict);
int posix_spawnattr_setsigmask(posix_spawnattr_t *__restrict, const sigset_t *__restrict);
__END_DECLS

#endif
